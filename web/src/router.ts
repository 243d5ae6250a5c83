import { createRouter, createWebHashHistory } from 'vue-router'
import { reactive, ref } from 'vue'
import { baidu, takeEarlyStatus, type BaiduStatus } from './api/daemon'
import { errorText } from './api/http'
import Frame from './views/FrameView.vue'
import FilesView from './views/FilesView.vue'

// Last known binding, shared by the frame (account menu) and the login view.
export const account = reactive({
  status: null as BaiduStatus | null,
  error: '',
})

export async function refreshStatus(): Promise<BaiduStatus | null> {
  try {
    account.status = await (takeEarlyStatus() ?? baidu.status())
    account.error = account.status.error ?? ''
  } catch (e) {
    account.error = '无法获取网盘连接状态：' + errorText(e)
    return null
  }
  return account.status
}

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/login', name: 'login', component: () => import('./views/LoginView.vue') },
    {
      path: '/',
      component: Frame,
      children: [
        { path: '', name: 'files', component: FilesView, meta: { title: '网盘文件' } },
        { path: 'search', name: 'search', component: () => import('./views/SearchView.vue'), meta: { title: '搜索' } },
        { path: 'trash', name: 'trash', component: () => import('./views/TrashView.vue'), meta: { title: '回收站' } },
        { path: 'sync', name: 'sync', component: () => import('./views/SyncView.vue'), meta: { title: '同步任务' } },
        { path: 'system', name: 'system', component: () => import('./views/SystemView.vue'), meta: { title: '系统设置' } },
        { path: 'file-tools', name: 'file-tools', component: () => import('./views/FileToolsView.vue'), meta: { title: '文件工具' } },
        { path: 'group-files', redirect: '/' },
        { path: 'file-backup', redirect: '/sync' },
        { path: 'manage', redirect: '/system' },
      ],
    },
    { path: '/:rest(.*)*', redirect: '/' },
  ],
})

// Before every change of view: unbound users go to the login view, bound
// users away from it. When the status cannot be read the view still opens
// and the frame shows why.
router.beforeEach(async (to, from) => {
  // Moving between folders of the file view is not a change of view.
  if (from.matched.length && to.name === from.name) return true
  const st = await refreshStatus()
  if (!st) return true
  if (!st.bound && to.name !== 'login') return { name: 'login', query: to.name === 'files' ? {} : { redirect: to.fullPath } }
  if (st.bound && to.name === 'login') return { path: '/' }
  return true
})

router.afterEach((to) => {
  const t = (to.meta?.title as string) || (to.name === 'login' ? '连接网盘' : '')
  document.title = t ? `${t} - Velmora` : 'Velmora'
})

// A view whose script part could not be fetched (the daemon restarting, the
// build replaced underneath) is named to the user and tried again.
export const loadError = ref('')
let failedTarget = ''
router.onError((err, to) => {
  failedTarget = to.fullPath
  loadError.value = '页面加载失败：' + errorText(err)
})
router.afterEach((_to, _from, failure) => {
  if (failure) return
  loadError.value = ''
  failedTarget = ''
})
export function retryFailedNavigation() {
  const target = failedTarget
  if (!target) return
  // New script names after a rebuild need a fresh page.
  if (/Failed to fetch dynamically imported module|Importing a module script failed/.test(loadError.value)) {
    location.hash = '#' + target
    location.reload()
    return
  }
  router.replace(target)
}
