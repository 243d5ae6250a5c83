// Messages to the user. Every failure reply is shown in the daemon's words.
// The message parts load apart from the first view: they are fetched when
// the page is idle after its first drawing (so that a message can still be
// shown when the daemon has gone away since), or by the first message.
import type { MessageOptions } from 'element-plus'
import { errorText } from '../api/http'

type Show = (o: MessageOptions) => unknown
let parts: Promise<Show> | undefined
function messageParts(): Promise<Show> {
  parts ??= Promise.all([
    import('element-plus/es/components/message/index.mjs'),
    import('element-plus/theme-chalk/el-message.css'),
  ]).then(([m]) => m.ElMessage as Show)
  // A failed fetch is tried again by the next message.
  parts.catch(() => (parts = undefined))
  return parts
}
export function preloadMessages() {
  messageParts().catch(() => {})
}

function message(o: MessageOptions) {
  messageParts().then(
    (show) => show(o),
    // Without its parts the message still reaches the user.
    () => window.alert(String(o.message)),
  )
}

export function showError(e: unknown, prefix = '') {
  const msg = prefix + errorText(e)
  message({ type: 'error', message: msg, duration: 6000, showClose: true, grouping: true })
}

export function showOk(msg: string) {
  message({ type: 'success', message: msg, duration: 2500, grouping: true })
}

export function showInfo(msg: string) {
  message({ type: 'info', message: msg, duration: 3000, grouping: true })
}

// The question boxes load on first use.
async function messageBox() {
  const [{ ElMessageBox }] = await Promise.all([
    import('element-plus/es/components/message-box/index.mjs'),
    import('element-plus/theme-chalk/el-message-box.css'),
    import('element-plus/theme-chalk/el-overlay.css'),
    import('element-plus/theme-chalk/el-button.css'),
    import('element-plus/theme-chalk/el-input.css'),
  ])
  return ElMessageBox
}

export async function confirm(message: string, title = '请确认', danger = true): Promise<boolean> {
  const ElMessageBox = await messageBox()
  try {
    await ElMessageBox.confirm(message, title, {
      confirmButtonText: '确定',
      cancelButtonText: '取消',
      type: danger ? 'warning' : 'info',
    })
    return true
  } catch {
    return false
  }
}

export async function askText(message: string, title: string, value = ''): Promise<string | null> {
  const ElMessageBox = await messageBox()
  try {
    const r = await ElMessageBox.prompt(message, title, {
      confirmButtonText: '确定',
      cancelButtonText: '取消',
      inputValue: value,
      inputValidator: (v: string) => (v && v.trim() ? true : '请输入名称'),
    })
    return (r as { value: string }).value.trim()
  } catch {
    return null
  }
}

// Runs an action, shows its failure, and tells whether it succeeded.
export async function attempt<T>(fn: () => Promise<T>, prefix = ''): Promise<T | undefined> {
  try {
    return await fn()
  } catch (e) {
    showError(e, prefix)
    return undefined
  }
}
