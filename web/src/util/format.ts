export function formatSize(n: number | undefined): string {
  if (!n || n < 0) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let i = 0
  let v = n
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024
    i++
  }
  return `${i === 0 ? v : v.toFixed(v >= 100 ? 0 : 1)} ${units[i]}`
}

const pad = (n: number) => String(n).padStart(2, '0')

export function formatTime(ms: number | string | undefined): string {
  if (!ms) return '-'
  const d = new Date(ms)
  if (Number.isNaN(d.getTime())) return '-'
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`
}

export function formatSpeed(bps: number): string {
  return bps > 0 ? `${formatSize(bps)}/s` : ''
}

export function formatEta(remaining: number, bps: number): string {
  if (bps <= 0 || remaining <= 0) return ''
  const s = Math.ceil(remaining / bps)
  if (s < 60) return `剩余 ${s} 秒`
  if (s < 3600) return `剩余 ${Math.floor(s / 60)} 分 ${s % 60} 秒`
  return `剩余 ${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`
}

export function extOf(name: string): string {
  const i = name.lastIndexOf('.')
  return i > 0 ? name.slice(i + 1).toLowerCase() : ''
}

export type FileKind = 'folder' | 'image' | 'text' | 'pdf' | 'sheet' | 'word' | 'video' | 'audio' | 'archive' | 'other'

const kinds: Record<string, FileKind> = {}
for (const e of ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'svg', 'avif']) kinds[e] = 'image'
for (const e of ['txt', 'md', 'log', 'json', 'csv', 'xml', 'yaml', 'yml', 'ini', 'conf', 'js', 'ts', 'py', 'go', 'c', 'cpp', 'h', 'hpp', 'java', 'sh', 'html', 'css']) kinds[e] = 'text'
kinds.pdf = 'pdf'
for (const e of ['xlsx', 'xls', 'ods']) kinds[e] = 'sheet'
kinds.docx = 'word'
for (const e of ['mp4', 'mkv', 'mov', 'avi', 'webm', 'm4v']) kinds[e] = 'video'
for (const e of ['mp3', 'wav', 'flac', 'aac', 'ogg', 'm4a']) kinds[e] = 'audio'
for (const e of ['zip', 'rar', '7z', 'tar', 'gz', 'bz2', 'xz']) kinds[e] = 'archive'

export function kindOf(name: string, dir = false): FileKind {
  if (dir) return 'folder'
  return kinds[extOf(name)] ?? 'other'
}

export function previewable(name: string): boolean {
  return ['image', 'text', 'pdf', 'sheet', 'word'].includes(kindOf(name))
}

export function parentPath(p: string): string {
  if (!p || p === '/') return '/'
  const t = p.replace(/\/+$/, '')
  const i = t.lastIndexOf('/')
  return i <= 0 ? '/' : t.slice(0, i)
}

export function joinPath(dir: string, name: string): string {
  const d = dir.replace(/\/+$/, '')
  return `${d}/${name.replace(/^\/+/, '')}` || '/'
}

export function baseName(p: string): string {
  const t = p.replace(/\/+$/, '')
  return t.slice(t.lastIndexOf('/') + 1) || '/'
}
