/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
declare module 'mammoth/mammoth.browser.js' {
  export function convertToHtml(input: { arrayBuffer: ArrayBuffer }): Promise<{ value: string }>
}

// Replies the page asked for before the scripts ran (index.html).
interface Window {
  earlyReplies?: { status: Promise<Response>; listPath: string; list: Promise<Response> }
}
