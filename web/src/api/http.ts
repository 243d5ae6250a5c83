// Calls the daemon's JSON endpoints. Every reply carries "ok"; a failure
// carries "error" in the daemon's own words, which is what the user sees.

export class ApiError extends Error {
  status: number
  code: string
  body: Record<string, unknown>
  constructor(message: string, status: number, code = '', body: Record<string, unknown> = {}) {
    super(message)
    this.status = status
    this.code = code
    this.body = body
  }
}

export type Json = Record<string, unknown>

async function readReply(res: Response): Promise<Json> {
  const text = await res.text()
  if (!text.trim()) return {}
  try {
    const v = JSON.parse(text)
    return v && typeof v === 'object' ? (v as Json) : {}
  } catch {
    // A plain-text reply (404 page, proxy error) is shown as it is.
    throw new ApiError(text.trim().slice(0, 300) || `HTTP ${res.status}`, res.status)
  }
}

function failure(res: Response, body: Json): ApiError {
  const msg = typeof body.error === 'string' && body.error ? body.error : `请求失败（HTTP ${res.status}）`
  return new ApiError(msg, res.status, typeof body.code === 'string' ? body.code : '', body)
}

export async function request<T = Json>(method: 'GET' | 'POST', path: string, body?: unknown, opts: { allowFail?: boolean; signal?: AbortSignal } = {}): Promise<T> {
  const sent = fetch(path, {
    method,
    cache: 'no-store',
    headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: opts.signal,
  })
  return settle<T>(sent, opts)
}

// The reply of a request already sent (by the page before the scripts ran,
// or by request above), read by the same rules.
export async function settle<T = Json>(sent: Promise<Response>, opts: { allowFail?: boolean } = {}): Promise<T> {
  let res: Response
  try {
    res = await sent
  } catch (e) {
    if ((e as Error).name === 'AbortError') throw e
    throw new ApiError('无法连接本机服务：' + ((e as Error).message || String(e)), 0)
  }
  const data = await readReply(res)
  if (!res.ok || data.ok === false) {
    if (opts.allowFail && res.ok) return data as T
    throw failure(res, data)
  }
  return data as T
}

export const get = <T = Json>(path: string, query?: Record<string, string | number | undefined>, signal?: AbortSignal) =>
  request<T>('GET', withQuery(path, query), undefined, { signal })
export const post = <T = Json>(path: string, body: unknown = {}) => request<T>('POST', path, body)

export function withQuery(path: string, query?: Record<string, string | number | undefined>): string {
  if (!query) return path
  const q = new URLSearchParams()
  for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== '') q.set(k, String(v))
  const s = q.toString()
  return s ? `${path}?${s}` : path
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message
  return String(e)
}

let counter = 0
export function newId(prefix = 't'): string {
  const c = globalThis.crypto as Crypto | undefined
  if (c && typeof c.randomUUID === 'function') return `${prefix}-${c.randomUUID()}`
  counter++
  return `${prefix}-${Date.now().toString(36)}-${counter}-${Math.random().toString(36).slice(2, 10)}`
}
