// Uploads from the browser: each file goes to the daemon in one multipart
// request that names a transfer, so its progress shows up with the others.
import { newId, withQuery } from '../api/http'
import { joinPath } from './format'
import { showError, showOk } from './notify'

export interface PickedFile {
  file: File
  relativePath: string // "" for a single file, "folder/sub/name" inside a folder
}

const queue: { dest: string; item: PickedFile; done: (ok: boolean) => void }[] = []
let running = 0
const LIMIT = 3

function sendOne(dest: string, item: PickedFile): Promise<void> {
  const remote = joinPath(dest, item.relativePath || item.file.name)
  const id = newId('up')
  const form = new FormData()
  form.append('dest', dest)
  form.append('relativePath', item.relativePath)
  form.append('file', item.file, item.file.name)
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest()
    xhr.open('POST', withQuery('/api/baidu/upload', { transferId: id, remotePath: remote }))
    xhr.onload = () => {
      let body: { ok?: boolean; error?: string } = {}
      try {
        body = JSON.parse(xhr.responseText)
      } catch {
        /* not JSON */
      }
      if (xhr.status >= 200 && xhr.status < 300 && body.ok !== false) resolve()
      else reject(new Error(body.error || xhr.responseText.trim() || `上传失败（HTTP ${xhr.status}）`))
    }
    xhr.onerror = () => reject(new Error('上传失败：无法连接本机服务'))
    xhr.send(form)
  })
}

function pump() {
  while (running < LIMIT && queue.length) {
    const job = queue.shift()!
    running++
    sendOne(job.dest, job.item)
      .then(() => job.done(true))
      .catch((e) => {
        showError(e, `${job.item.relativePath || job.item.file.name}：`)
        job.done(false)
      })
      .finally(() => {
        running--
        pump()
      })
  }
}

// Uploads the files into dest and resolves once every one has ended.
export function uploadFiles(dest: string, items: PickedFile[], onEach?: () => void): Promise<number> {
  if (!items.length) return Promise.resolve(0)
  let okCount = 0
  let left = items.length
  return new Promise((resolve) => {
    for (const item of items)
      queue.push({
        dest,
        item,
        done: (ok) => {
          if (ok) okCount++
          onEach?.()
          if (--left === 0) {
            if (okCount) showOk(`已上传 ${okCount} 个文件`)
            resolve(okCount)
          }
        },
      })
    pump()
  })
}

export function fromInput(files: FileList | null, folder: boolean): PickedFile[] {
  const out: PickedFile[] = []
  for (const f of Array.from(files ?? [])) {
    const rel = folder ? (f as File & { webkitRelativePath?: string }).webkitRelativePath || '' : ''
    out.push({ file: f, relativePath: rel })
  }
  return out
}

type Entry = {
  isFile: boolean
  isDirectory: boolean
  name: string
  fullPath: string
  file?: (ok: (f: File) => void, fail: (e: unknown) => void) => void
  createReader?: () => { readEntries: (ok: (e: Entry[]) => void, fail: (e: unknown) => void) => void }
}

async function walk(entry: Entry, out: PickedFile[]) {
  if (entry.isFile && entry.file) {
    const f = await new Promise<File>((ok, fail) => entry.file!(ok, fail))
    const rel = entry.fullPath.replace(/^\/+/, '')
    out.push({ file: f, relativePath: rel.includes('/') ? rel : '' })
  } else if (entry.isDirectory && entry.createReader) {
    const reader = entry.createReader()
    for (;;) {
      const batch = await new Promise<Entry[]>((ok, fail) => reader.readEntries(ok, fail))
      if (!batch.length) break
      for (const e of batch) await walk(e, out)
    }
  }
}

// Files and whole folders dropped on the page.
export async function fromDrop(dt: DataTransfer): Promise<PickedFile[]> {
  const out: PickedFile[] = []
  const entries: Entry[] = []
  for (const item of Array.from(dt.items ?? [])) {
    const e = (item as DataTransferItem & { webkitGetAsEntry?: () => Entry | null }).webkitGetAsEntry?.()
    if (e) entries.push(e)
  }
  if (!entries.length) return Array.from(dt.files).map((file) => ({ file, relativePath: '' }))
  for (const e of entries) await walk(e, out)
  return out
}
