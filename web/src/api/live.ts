// The "/ws" connection: greeting, snapshots, live events and commands.
// One connection per page; it reconnects after a loss with a delay that
// starts at one second and doubles up to thirty.
import { reactive, readonly } from 'vue'

export interface SessionState {
  id: string
  name: string
  sourcePath: string
  targetFolderId: number
  targetFolderLabel: string
  targetRelativePath?: string
  targetAbsolutePath: string
  excludePaths?: readonly string[]
  intervalMinutes: number
  maxVersions: number
  apiBase: string
  paused: boolean
  createdAt: string
  lastSyncAt?: string
  lastSyncOk: boolean
  lastSyncError?: string
  fileCount: number
  sourceFileCount: number
  syncedBytes: number
  failedFileCount: number
  running: boolean
}
export interface FileResult {
  relativePath?: string
  path?: string
  ok?: boolean
  error?: string
  [k: string]: unknown
}
export interface TransferItem {
  id: string
  kind: string
  name: string
  path: string
  status: string
  done: number
  total: number
  error?: string
  rapid?: boolean
  updatedAt: number
  speed: number // bytes per second, smoothed
}
export interface FolderBatch {
  key: string
  totalBytes: number
  totalFiles: number
  doneBytes: number
  doneFiles: number
  paused: boolean
}
export interface DownloadTask {
  id: string
  cloudPath?: string
  name?: string
  status: string
  progress: number
  done: number
  total: number
  written: number
  failed: number
  path?: string
  error?: string
}
export interface SyncEvent {
  at: number
  sessionId: string
  kind: 'result' | 'error'
  reason?: string
  error?: string
  results?: readonly FileResult[]
}

interface Pending {
  resolve: (v: unknown) => void
  reject: (e: Error) => void
}

const state = reactive({
  online: false,
  everConnected: false,
  retryIn: 0, // seconds until the next attempt while offline
  daemon: { version: '', edition: '', name: '', os: '', arch: '' },
  sessions: {} as Record<string, SessionState>,
  transfers: {} as Record<string, TransferItem>,
  batches: {} as Record<string, FolderBatch>,
  downloads: {} as Record<string, DownloadTask>,
  syncEvents: [] as SyncEvent[],
})

export const live = readonly(state)

let ws: WebSocket | null = null
let delay = 1000
let timer: number | undefined
let seq = 0
const pending = new Map<string, Pending>()
const listeners = new Set<(msg: Record<string, unknown>) => void>()

function wsURL(): string {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:'
  return `${proto}//${location.host}/ws`
}

export function connect() {
  if (ws) return
  clearTimeout(timer)
  const sock = new WebSocket(wsURL())
  ws = sock
  sock.onopen = () => {
    state.online = true
    state.everConnected = true
    state.retryIn = 0
    delay = 1000
  }
  sock.onmessage = (ev) => {
    for (const line of String(ev.data).split('\n')) {
      if (!line.trim()) continue
      try {
        handle(JSON.parse(line))
      } catch {
        /* a message that is not JSON is not ours */
      }
    }
  }
  sock.onclose = () => {
    if (ws !== sock) return
    ws = null
    state.online = false
    for (const [, p] of pending) p.reject(new Error('与本机服务的连接已断开'))
    pending.clear()
    scheduleReconnect()
  }
  sock.onerror = () => {
    /* onclose follows and schedules the retry */
  }
}

function scheduleReconnect() {
  const wait = delay
  delay = Math.min(delay * 2, 30000)
  state.retryIn = Math.round(wait / 1000)
  timer = window.setTimeout(connect, wait)
}

// Tries at once instead of waiting for the next attempt.
export function reconnectNow() {
  if (ws) return
  delay = 1000
  connect()
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

function upsertTransfer(t: Partial<TransferItem> & { id: string }) {
  const now = Date.now()
  const old = state.transfers[t.id]
  const next: TransferItem = {
    id: t.id,
    kind: t.kind ?? old?.kind ?? '',
    name: t.name ?? old?.name ?? '',
    path: t.path ?? old?.path ?? '',
    status: t.status ?? old?.status ?? 'running',
    done: t.done ?? old?.done ?? 0,
    total: t.total && t.total > 0 ? t.total : old?.total ?? 0,
    error: t.error,
    rapid: t.rapid ?? old?.rapid,
    updatedAt: now,
    speed: old?.speed ?? 0,
  }
  if (old && next.done >= old.done && now > old.updatedAt) {
    const inst = ((next.done - old.done) * 1000) / (now - old.updatedAt)
    next.speed = old.speed ? old.speed * 0.6 + inst * 0.4 : inst
  }
  if (next.status !== 'running') next.speed = 0
  state.transfers[t.id] = next
}

function handle(m: Record<string, unknown>) {
  const type = String(m.type ?? '')
  if (typeof m.id === 'string' && 'ok' in m && pending.has(m.id)) {
    const p = pending.get(m.id)!
    pending.delete(m.id)
    if (m.ok) p.resolve(m.payload)
    else p.reject(new Error(String(m.error || '命令失败')))
    return
  }
  switch (type) {
    case 'hello':
      state.daemon = {
        version: String(m.version ?? ''),
        edition: String(m.edition ?? ''),
        name: String(m.name ?? ''),
        os: String(m.os ?? ''),
        arch: String(m.arch ?? ''),
      }
      break
    case 'sessionsSnapshot':
      state.sessions = {}
      for (const s of (m.sessions as SessionState[]) ?? []) state.sessions[s.id] = s
      break
    case 'transferSnapshot':
      state.transfers = {}
      for (const t of (m.transfers as Record<string, unknown>[]) ?? [])
        upsertTransfer({
          id: String(t.id),
          kind: String(t.kind ?? ''),
          name: String(t.name ?? ''),
          path: String(t.path ?? ''),
          status: String(t.status ?? ''),
          done: num(t.done),
          total: num(t.total),
          error: t.error ? String(t.error) : undefined,
          rapid: !!t.rapid,
        })
      break
    case 'folderBatchSnapshot':
      state.batches = {}
      for (const b of (m.batches as FolderBatch[]) ?? []) state.batches[b.key] = { ...b }
      break
    case 'downloadTaskSnapshot':
      state.downloads = {}
      for (const t of (m.tasks as DownloadTask[]) ?? []) state.downloads[t.id] = { ...t }
      break
    case 'sessionUpdate':
      if (m.session) {
        const s = m.session as SessionState
        state.sessions[s.id] = s
      }
      break
    case 'sessionDeleted':
      delete state.sessions[String(m.sessionId)]
      break
    case 'syncResult':
    case 'syncError':
      state.syncEvents.unshift({
        at: Date.now(),
        sessionId: String(m.sessionId ?? ''),
        kind: type === 'syncResult' ? 'result' : 'error',
        reason: m.reason ? String(m.reason) : undefined,
        error: m.error ? String(m.error) : undefined,
        results: (m.results as FileResult[]) ?? [],
      })
      state.syncEvents.splice(50)
      break
    case 'transferUpdate':
      upsertTransfer({
        id: String(m.taskId),
        kind: m.kind ? String(m.kind) : undefined,
        name: m.name ? String(m.name) : undefined,
        path: m.path ? String(m.path) : undefined,
        status: m.status ? String(m.status) : undefined,
        done: num(m.bytesDone),
        total: num(m.bytesTotal),
        error: m.error ? String(m.error) : undefined,
        rapid: m.rapid ? true : undefined,
      })
      break
    case 'downloadTaskUpdate': {
      const id = String(m.taskId)
      const old = state.downloads[id]
      state.downloads[id] = {
        id,
        cloudPath: (m.cloudPath as string) ?? old?.cloudPath,
        name: old?.name,
        status: (m.status as string) ?? old?.status ?? '',
        progress: num(m.progress),
        done: num(m.done),
        total: num(m.total),
        written: num(m.written),
        failed: num(m.failed),
        path: (m.path as string) ?? old?.path,
        error: m.error ? String(m.error) : undefined,
      }
      break
    }
    case 'folderBatchUpdate': {
      const key = String(m.folderBatchKey)
      state.batches[key] = {
        key,
        totalBytes: num(m.folderTotalBytes),
        totalFiles: num(m.folderTotalFiles),
        doneBytes: num(m.folderDoneBytes),
        doneFiles: num(m.folderDoneFiles),
        paused: !!m.folderPaused,
      }
      break
    }
    case 'folderBatchRemoved':
      delete state.batches[String(m.folderBatchKey)]
      break
  }
  for (const l of listeners) l(m)
}

export function onMessage(fn: (msg: Record<string, unknown>) => void): () => void {
  listeners.add(fn)
  return () => listeners.delete(fn)
}

// Sends one command and resolves with its reply payload, or rejects with
// the daemon's error text.
export function command<T = unknown>(type: string, payload: unknown = {}, timeoutMs = 0): Promise<T> {
  return new Promise((resolve, reject) => {
    if (!ws || ws.readyState !== WebSocket.OPEN) {
      reject(new Error('本机服务未连接，请稍候重试'))
      return
    }
    const id = `c${++seq}`
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject })
    ws.send(JSON.stringify({ id, type, payload }))
    if (timeoutMs > 0)
      setTimeout(() => {
        if (pending.delete(id)) reject(new Error('本机服务没有回应'))
      }, timeoutMs)
  })
}

export function forgetTransfer(id: string) {
  delete state.transfers[id]
}
