import { createApp } from 'vue'
import 'element-plus/theme-chalk/base.css'
import './style.css'
import App from './App.vue'
import { router } from './router'
import { connect } from './api/live'
import { adoptEarlyReplies, earlyRepliesRead } from './api/daemon'
import { preloadMessages } from './util/notify'

// "/?connect=1" (the tray's link while no account is bound) starts the binding.
if (new URLSearchParams(location.search).get('connect') === '1' && !location.hash.startsWith('#/login')) {
  history.replaceState(null, '', location.pathname + '#/login?connect=1')
}

adoptEarlyReplies()
const replies = earlyRepliesRead()
const app = createApp(App).use(router)
// The page is drawn once its first view is known and, for the file view, with
// the folder's listing in it, instead of an empty frame first and the rows in
// a second pass. A listing slower than this does not hold the frame back: the
// view then shows it loading.
const LISTING_WAIT_MS = 250
router
  .isReady()
  .then(() => Promise.race([replies, new Promise((ok) => setTimeout(ok, LISTING_WAIT_MS))]))
  .catch(() => {})
  .then(() => {
    app.mount('#app')
    // The "/ws" connection opens after the first frame (or a moment later in
    // a hidden tab, which has no frames): its greeting and snapshots would
    // otherwise change the page once more before it is first shown.
    let started = false
    const start = () => {
      if (!started) connect()
      started = true
    }
    requestAnimationFrame(() => setTimeout(start))
    setTimeout(start, 200)
    // The parts of the messages, once the page is drawn and idle.
    setTimeout(() => (window.requestIdleCallback ?? setTimeout)(preloadMessages), 500)
  })
