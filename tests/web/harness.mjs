// Starts the real daemon, the fake Netdisk and headless Chromium for the
// browser tests, each in its own temporary folder on loopback.
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync, rmSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import net from 'node:net'

export const env = {
  daemon: process.env.RAVIK_DAEMON_BIN,
  fake: process.env.RAVIK_FAKE_NETDISK_BIN,
  backend: process.env.RAVIK_FAKE_BACKEND_BIN,
  web: process.env.RAVIK_WEB_DIR || resolve(import.meta.dirname, '../../web'),
  artifacts: process.env.RAVIK_WEB_ARTIFACTS || join(tmpdir(), 'ravik-web-artifacts'),
  chromium: process.env.RAVIK_CHROMIUM || '/usr/bin/chromium',
}
export const webRequire = createRequire(join(env.web, 'package.json'))
export const { chromium } = webRequire('playwright-core')
export const axeSource = readFileSync(webRequire.resolve('axe-core/axe.min.js'), 'utf8')

export function freePort() {
  return new Promise((ok, fail) => {
    const s = net.createServer()
    s.once('error', fail)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => ok(port))
    })
  })
}

export async function waitFor(fn, what, ms = 15000) {
  const end = Date.now() + ms
  let last
  while (Date.now() < end) {
    try {
      const v = await fn()
      if (v) return v
    } catch (e) {
      last = e
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`)
}

function collect(child, name) {
  let out = ''
  child.stdout?.on('data', (d) => (out += d))
  child.stderr?.on('data', (d) => (out += d))
  return () => `--- ${name} output ---\n${out.slice(-4000)}`
}

function listening(child, log) {
  return new Promise((ok, fail) => {
    let buf = ''
    child.stdout.on('data', (d) => {
      buf += d
      const m = /listening on (\S+)/.exec(buf)
      if (m) ok(m[1])
    })
    child.once('exit', (c) => fail(new Error(`exited ${c}\n${log()}`)))
  })
}

// The fake backend service as a program.
export async function startFakeBackend() {
  const child = spawn(env.backend, [], { stdio: ['ignore', 'pipe', 'pipe'] })
  const log = collect(child, 'fake-backend')
  const url = await listening(child, log)
  return { url, log, stop: () => stopChild(child) }
}

// The fake Netdisk as a program, with an optional sample tree.
export async function startFakeNetdisk(root) {
  const child = spawn(env.fake, ['--port', '0', '--root', root], { stdio: ['ignore', 'pipe', 'pipe'] })
  const log = collect(child, 'fake-netdisk')
  const url = await listening(child, log)
  return {
    url,
    log,
    async put(path, content, dir = false) {
      const r = await fetch(`${url}/__fake/files?path=${encodeURIComponent(path)}${dir ? '&dir=1' : ''}`, { method: 'PUT', body: content ?? '' })
      if (!r.ok) throw new Error(`fake put ${path}: ${r.status}`)
    },
    // count empty files named f0000000.txt upwards in dir, in one call.
    async bulk(dir, count) {
      const r = await fetch(`${url}/__fake/bulk?dir=${encodeURIComponent(dir)}&count=${count}`, { method: 'POST' })
      if (!r.ok) throw new Error(`fake bulk ${dir}: ${r.status}`)
    },
    // Faults and delays for the next calls of one platform API (see the fake).
    async fault(rule) {
      const r = await fetch(`${url}/__fake/faults`, { method: rule ? 'POST' : 'DELETE', body: rule ? JSON.stringify(rule) : undefined })
      if (!r.ok) throw new Error(`fake faults: ${r.status}`)
    },
    async tree() {
      return (await fetch(`${url}/__fake/tree`)).json()
    },
    stop: () => stopChild(child),
  }
}

function stopChild(child) {
  return new Promise((ok) => {
    if (child.exitCode !== null || child.signalCode) return ok()
    child.once('exit', () => ok())
    child.kill('SIGTERM')
    setTimeout(() => child.kill('SIGKILL'), 5000).unref()
  })
}

// A home folder with stand-ins for the desktop helpers: the folder picker
// answers with the path written to home/pick (or is cancelled when empty),
// and opening a path only records it.
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'ravik-web-'))
  const bin = join(home, 'bin')
  mkdirSync(bin)
  mkdirSync(join(home, 'run'), { mode: 0o700 })
  writeFileSync(join(bin, 'zenity'), `#!/bin/sh\np="$(cat "${home}/pick" 2>/dev/null)"\n[ -n "$p" ] || exit 1\nprintf '%s\\n' "$p"\n`)
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${home}/opened"\n`)
  writeFileSync(join(bin, 'notify-send'), '#!/bin/sh\nexit 0\n')
  for (const f of ['zenity', 'xdg-open', 'notify-send']) chmodSync(join(bin, f), 0o755)
  return {
    home,
    setPick: (p) => writeFileSync(join(home, 'pick'), p ?? ''),
    cleanup: () => rmSync(home, { recursive: true, force: true }),
  }
}

export async function startDaemon({ home, port, fakeUrl, extraEnv = {} }) {
  port = port || (await freePort())
  const data = join(home, 'data')
  const e = {
    PATH: `${join(home, 'bin')}:${process.env.PATH}`,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    DISPLAY: ':77',
    LANG: 'C.UTF-8',
    VELMORA_DISABLE_OAUTH_BROKER: '1',
    VELMORA_BAIDU_APP_KEY: 'web-test-key',
    VELMORA_BAIDU_APP_SECRET: 'web-test-secret',
    ...(fakeUrl ? { VELMORA_BAIDU_API_BASE: fakeUrl, VELMORA_BAIDU_PCS_BASE: fakeUrl, VELMORA_BAIDU_OAUTH_BASE: fakeUrl } : {}),
    ...extraEnv,
  }
  const child = spawn(env.daemon, ['-port', String(port), '-addr', '127.0.0.1', '-data', data, '-open-login=false'], {
    env: e,
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  const log = collect(child, 'ravik-daemon')
  const base = `http://127.0.0.1:${port}`
  try {
    await waitFor(async () => (await fetch(`${base}/health`)).ok, 'the daemon to answer /health')
  } catch (err) {
    await stopChild(child)
    throw new Error(`${err.message}\n${log()}`)
  }
  return { base, port, data, log, stop: () => stopChild(child) }
}

export async function has(base, path) {
  const r = await fetch(base + path)
  return r.status !== 404
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: env.chromium,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  })
}

// A page that refuses every request that leaves loopback and records it.
export async function newPage(browser) {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1280, height: 800 }, acceptDownloads: true })
  const page = await context.newPage()
  page.outside = []
  page.errors = []
  // Every script the page asked for, from its first request on.
  page.scripts = []
  page.on('request', (req) => req.resourceType() === 'script' && page.scripts.push(req.url()))
  // The page's "/ws" connections, each marked once the daemon's greeting came.
  page.sockets = []
  page.on('websocket', (ws) => {
    page.sockets.push(ws)
    ws.on('framereceived', (f) => /"type"\s*:\s*"hello"/.test(String(f.payload)) && (ws.greeted = true))
  })
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url())
    if (['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname) || u.protocol === 'data:' || u.protocol === 'blob:') return route.continue()
    page.outside.push(u.href)
    return route.abort()
  })
  page.on('pageerror', (e) => page.errors.push(String(e)))
  return page
}

export async function screenshot(page, name) {
  mkdirSync(env.artifacts, { recursive: true })
  await page.screenshot({ path: join(env.artifacts, `${name}.png`), fullPage: false })
}

// Serious and critical accessibility findings of the page as it is now.
export async function axeViolations(page) {
  await page.addScriptTag({ content: axeSource })
  const res = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] })
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }))
  })
  return res.filter((v) => v.impact === 'serious' || v.impact === 'critical')
}

// Sends one command over a fresh "/ws" connection and returns its reply.
export async function wsCommand(base, type, payload = {}) {
  const ws = new WebSocket(base.replace('http', 'ws') + '/ws')
  return new Promise((ok, fail) => {
    ws.onopen = () => ws.send(JSON.stringify({ id: 'x1', type, payload }))
    ws.onmessage = (ev) => {
      for (const line of String(ev.data).split('\n')) {
        if (!line.trim()) continue
        const m = JSON.parse(line)
        if (m.id === 'x1') {
          ws.close()
          ok(m)
        }
      }
    }
    ws.onerror = (e) => fail(new Error('ws error ' + e.message))
  })
}

// Binds the daemon to the fake Netdisk without a browser: the fake's
// authorisation page answers at once with a redirect to the daemon.
export async function bindNetdisk(base) {
  const r = await fetch(base + '/api/baidu/oauth/start', { method: 'POST' })
  const body = await r.json()
  if (!body.ok) throw new Error('oauth start: ' + JSON.stringify(body))
  await (await fetch(body.url)).text()
  const st = await (await fetch(base + '/api/baidu/status')).json()
  if (!st.bound) throw new Error('not bound after the callback: ' + JSON.stringify(st))
}
