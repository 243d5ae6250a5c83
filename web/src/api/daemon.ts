// Typed wrappers of the daemon's HTTP endpoints used by the views.
import { get, post, settle, withQuery, type Json } from './http'

export interface RemoteFile {
  fsId: string
  name: string
  path: string
  dir: boolean
  size: number
  mtime: number
}
export interface RecycleItem {
  fsId: number
  path: string
  dir: boolean
  size: number
  ctime: number
  mtime: number
}
export interface BaiduStatus {
  ok: boolean
  bound: boolean
  oauthConfigured: boolean
  name?: string
  avatar?: string
  uk?: string
  vipType: number
  quotaTotal?: number
  quotaUsed?: number
  quotaFree?: number
  error?: string
}
export interface AutostartInfo {
  supported: boolean
  enabled: boolean
  platform: string
  path?: string
  reason?: string
}
export interface Settings {
  ok: boolean
  autostart: AutostartInfo
  maxConcurrentTasks: number
  maxVersions: number
  cacheDir?: string
  version: string
  latestVersion?: string
  updateAvailable: boolean
  edition?: string
  name: string
  os: string
  arch: string
  clientId?: string
  hostname?: string
  localSessions: number
  error?: string
  canceled?: boolean
}
export interface FsEntry {
  name: string
  path: string
  dir: boolean
  size: number
  mtime: number
}
export interface FsList {
  ok: boolean
  path?: string
  parent?: string
  home?: string
  entries?: FsEntry[]
}
export interface FsPlace {
  id: string
  name: string
  path: string
}

export const baidu = {
  status: () => get<BaiduStatus>('/api/baidu/status'),
  oauthStart: () => post<{ url: string }>('/api/baidu/oauth/start'),
  disconnect: () => post('/api/baidu/disconnect'),
  list: (path: string, signal?: AbortSignal) => get<Listing>('/api/baidu/list', { path }, signal),
  mkdir: (path: string) => post<{ path: string }>('/api/baidu/mkdir', { path }),
  rename: (path: string, name: string) => post('/api/baidu/rename', { path, name }),
  copy: (paths: string[], dest: string) => post('/api/baidu/copy', { paths, dest }),
  move: (paths: string[], dest: string) => post('/api/baidu/move', { paths, dest }),
  remove: (paths: string[]) => post('/api/baidu/delete', { paths }),
  trash: () => get<{ items?: RecycleItem[] }>('/api/baidu/trash'),
  restore: (fsIds: number[]) => post<{ failed?: number[]; error?: string }>('/api/baidu/trash/restore', { fsIds }),
  search: (key: string, limit = 100) => get<{ entries?: RemoteFile[] }>('/api/baidu/search', { key, limit }),
  folderStats: (path: string) => get<{ count: number; size: number }>('/api/baidu/folder-stats', { path }),
  thumbURL: (fsId: string) => withQuery('/api/baidu/thumb', { fsId }),
  downloadURL: (f: { fsId: string; name: string; path: string }, transferId?: string) =>
    withQuery('/api/baidu/download', { fsId: f.fsId, name: f.name, path: f.path, transferId }),
  pickDownloadDir: () => post<{ path?: string; canceled?: boolean }>('/api/baidu/pick-download-dir'),
  downloadLocal: (f: RemoteFile, transferId: string, targetDir: string) =>
    post('/api/baidu/download-local', { fsId: f.fsId, name: f.name, path: f.path, transferId, targetDir }),
  downloadFolder: (path: string, targetDir: string) => post<{ taskId: string }>('/api/baidu/download-folder', { path, targetDir }),
  openLocal: (f: RemoteFile, transferId: string) =>
    post<{ cached: boolean }>('/api/baidu/open-local', { fsId: f.fsId, name: f.name, path: f.path, transferId }),
  uploadLocal: (body: Json) => post<{ path: string; transferId: string }>('/api/baidu/upload-local', body),
  uploadLocalBatch: (dest: string, items: Json[]) =>
    post<{ accepted: number; skipped: number }>('/api/baidu/upload-local-batch', { dest, items }),
  folderPause: (path: string, paused: boolean) => post('/api/baidu/upload-local-folder-pause', { path, paused }),
  folderCancel: (path: string) => post('/api/baidu/upload-local-folder-cancel', { path }),
}

// The binding and the file view's first listing are asked for by the page
// itself before the scripts run (index.html); the first callers take those
// replies over instead of asking again. A reply already read is also kept as
// a value, so that the first view can be drawn with it in one pass.
type Listing = { path?: string; parent?: string; entries?: RemoteFile[] }
interface Early<T> {
  reply: Promise<T>
  value?: T
}
function early<T, X extends object>(reply: Promise<T>, extra: X): Early<T> & X {
  const e: Early<T> & X = { reply, ...extra }
  // A failure is reported by whoever takes the reply over.
  reply.then((v) => (e.value = v), () => {})
  return e
}
let earlyStatus: Early<BaiduStatus> | null = null
let earlyList: (Early<Listing> & { path: string }) | null = null
export function adoptEarlyReplies() {
  const e = window.earlyReplies
  window.earlyReplies = undefined
  if (!e) return
  earlyStatus = early(settle<BaiduStatus>(e.status), {})
  earlyList = early(settle<Listing>(e.list), { path: e.listPath })
}
// Settles once both early replies are read, whatever their outcome.
export function earlyRepliesRead(): Promise<unknown> {
  return Promise.allSettled([earlyStatus?.reply, earlyList?.reply])
}
export function takeEarlyStatus() {
  const r = earlyStatus?.reply ?? null
  earlyStatus = null
  return r
}
export function takeEarlyList(path: string) {
  if (!earlyList || earlyList.path !== path) return null
  const r = earlyList.reply
  earlyList = null
  return r
}
// The early listing of the folder when it has already been read.
export function takeReadEarlyList(path: string): Listing | undefined {
  if (!earlyList || earlyList.path !== path || !earlyList.value) return undefined
  const v = earlyList.value
  earlyList = null
  return v
}

export const local = {
  pickFiles: () => post<{ canceled?: boolean; entries?: { path: string; name: string; size: number }[] }>('/api/local/pick-files'),
  pickFolder: () =>
    post<{ canceled?: boolean; dirName?: string; entries?: { path: string; relativePath: string; size: number }[] }>('/api/local/pick-folder'),
  places: () => get<{ home?: string; places?: FsPlace[] }>('/api/fs/places'),
  list: (path: string) => get<FsList>('/api/fs/list', { path }),
}

export const settings = {
  get: () => get<Settings>('/api/settings'),
  set: (body: Partial<{ autostart: boolean; maxConcurrentTasks: number; maxVersions: number; cacheDir: string }>) =>
    post<Settings>('/api/settings', body),
  pickCacheDir: () => post<Settings>('/api/settings/pick-cache-dir'),
}
