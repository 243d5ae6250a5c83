import { createApp } from 'vue'
import { provideGlobalConfig } from 'element-plus/es/components/config-provider/src/hooks/use-global-config.mjs'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import 'element-plus/theme-chalk/base.css'
import './style.css'
import App from './App.vue'
import { router } from './router'
import { connect } from './api/live'
import { adoptEarlyReplies, earlyRepliesRead } from './api/daemon'
import { preloadMessages } from './util/notify'
import { afterFirstPaint } from './util/firstPaint'

// "/?connect=1" (the tray's link while no account is bound) starts the binding.
if (new URLSearchParams(location.search).get('connect') === '1' && !location.hash.startsWith('#/login')) {
  history.replaceState(null, '', location.pathname + '#/login?connect=1')
}

adoptEarlyReplies()
const replies = earlyRepliesRead()
const app = createApp(App).use(router)
// The component library speaks Chinese everywhere, the messages and question
// boxes made outside the page's tree included: set for the whole application
// rather than by a component wrapped around it.
provideGlobalConfig({ locale: zhCn }, app, true)
// The page is drawn once its first view is known and, for the file view, with
// the folder's listing in it, instead of an empty frame first and the rows in
// a second pass. A listing slower than this does not hold the frame back: the
// view then shows it loading; nor does a first view slower than the second
// wait (the binding's status asked of a slow Netdisk), which then comes into
// the frame when it is ready.
const LISTING_WAIT_MS = 250
const VIEW_WAIT_MS = 1000
// An idle period this long means no frame is due: nothing is moving.
const AT_REST_MS = 40
const REST_WAIT_MS = 10000
const after = (ms: number) => new Promise((ok) => setTimeout(ok, ms))
Promise.race([
  router
    .isReady()
    .then(() => Promise.race([replies, after(LISTING_WAIT_MS)]))
    .catch(() => {}),
  after(VIEW_WAIT_MS),
]).then(() => {
  app.mount('#app')
  // The "/ws" connection opens once the first frame is shown (or a moment
  // later in a hidden tab, which has no frames): its greeting and snapshots
  // would otherwise change the page once more before it is first shown.
  afterFirstPaint(connect)
  // The parts of the messages, once the page is drawn and at rest: an idle
  // period between the frames of a scroll is too short for them, whose
  // script and styles cost a frame's time; a longer one is waited for, but
  // not for ever (a page that keeps moving still gets them).
  const since = performance.now()
  const whenAtRest = (deadline?: IdleDeadline) => {
    if (!deadline || deadline.timeRemaining() >= AT_REST_MS || performance.now() - since > REST_WAIT_MS) preloadMessages()
    else window.requestIdleCallback(whenAtRest)
  }
  setTimeout(() => (window.requestIdleCallback ? window.requestIdleCallback(whenAtRest) : whenAtRest()), 500)
})
