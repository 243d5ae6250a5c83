import { createApp } from 'vue'
import 'element-plus/theme-chalk/base.css'
import './style.css'
import App from './App.vue'
import { router } from './router'
import { connect } from './api/live'
import { adoptEarlyReplies } from './api/daemon'

// "/?connect=1" (the tray's link while no account is bound) starts the binding.
if (new URLSearchParams(location.search).get('connect') === '1' && !location.hash.startsWith('#/login')) {
  history.replaceState(null, '', location.pathname + '#/login?connect=1')
}

adoptEarlyReplies()
connect()
createApp(App).use(router).mount('#app')
