#!/usr/bin/env node
// Web interface figures, measured in headless Chromium on loopback:
//   1. bytes the first view (the Netdisk file view) loads: HTML, scripts and
//      styles, raw and gzip-compressed as the build prepares them, and what
//      the daemon actually sent;
//   2. navigation to the file view showing a 1,000-entry folder, median of
//      several runs, next to a bare fetch of the same listing (the floor);
//   3. the longest frame while scrolling a 10,000-entry folder from top to
//      bottom: Chromium's long-animation-frame entries and its performance
//      trace (intervals between drawn frames, longest main-thread task).
//
//   node bench/web/run.mjs [--build build] [--runs 15]
//
// The daemon is the real one, bound to the fake Netdisk through
// VELMORA_BAIDU_ACCESS_TOKEN. When the daemon has no Netdisk listing
// endpoint yet, 2 and 3 run against a stand-in server that serves the same
// built files and answers the two calls the file view makes; the output
// says which one was used.
import { createServer } from 'node:http'
import { existsSync, readFileSync, statSync } from 'node:fs'
import { gzipSync } from 'node:zlib'
import { join, resolve } from 'node:path'
import { mkdirSync } from 'node:fs'
import { cpus, loadavg } from 'node:os'

const args = process.argv.slice(2)
const opt = (name, dflt) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : dflt
}
const repo = resolve(import.meta.dirname, '../..')
const build = resolve(opt('--build', join(repo, 'build')))
const runs = Number(opt('--runs', 15))
process.env.RAVIK_DAEMON_BIN ||= join(build, 'ravik-daemon')
process.env.RAVIK_FAKE_NETDISK_BIN ||= join(build, 'fake-netdisk')
process.env.RAVIK_WEB_DIR ||= join(repo, 'web')
const site = join(build, 'web', 'site')
const h = await import(join(repo, 'tests/web/harness.mjs'))

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`

// The names the fake gives to files made in bulk.
const fileName = (i) => `f${String(i).padStart(7, '0')}.txt`
const first = fileName(0)

// A stand-in for the two Netdisk calls of the file view, serving the built site.
function standIn(count) {
  const entries = (dir, n) =>
    Array.from({ length: n }, (_, i) => ({ fsId: String(1000 + i), name: fileName(i), path: `${dir}/${fileName(i)}`, dir: false, size: 1000 + i, mtime: 1.7e12 + i * 1000 }))
  const server = createServer((req, res) => {
    const u = new URL(req.url, 'http://x')
    const json = (v) => {
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' })
      res.end(JSON.stringify(v))
    }
    if (u.pathname === '/reference.html') {
      // The floor: the same rows as plain markup, no script at all.
      const n = Number(u.searchParams.get('n') || 1000)
      const rows = entries('/r', n).map((e) => `<div class="r" data-name="${e.name}"><input type="checkbox"><span>${e.name}</span><span>${e.size}</span></div>`).join('')
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
      return res.end(`<!doctype html><style>.r{height:44px;display:flex;gap:8px;align-items:center}#s{height:600px;overflow:auto}</style><div id="s">${rows}</div>`)
    }
    if (u.pathname === '/api/baidu/status') return json({ ok: true, bound: true, oauthConfigured: true, vipType: 0 })
    if (u.pathname === '/api/baidu/list') {
      const p = u.searchParams.get('path') || '/'
      const n = p === '/big' ? 10000 : p === '/thousand' ? count : 0
      return json({ ok: true, path: p, parent: '/', entries: entries(p, n) })
    }
    let f = u.pathname === '/' ? 'index.html' : u.pathname.slice(1)
    const file = join(site, f)
    if (!existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404)
      return res.end()
    }
    const type = f.endsWith('.js') ? 'text/javascript' : f.endsWith('.css') ? 'text/css' : f.endsWith('.html') ? 'text/html; charset=utf-8' : 'application/octet-stream'
    res.writeHead(200, { 'Content-Type': type })
    res.end(readFileSync(file))
  })
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })))
}

const load = () => `${loadavg().map((l) => l.toFixed(2)).join(' ')} (${cpus().length} cores)`
console.log(`load average at start: ${load()}`)
const home = h.makeHome()
const root = join(home.home, 'netdisk')
mkdirSync(root, { recursive: true })
const fake = await h.startFakeNetdisk(root)
const daemon = await h.startDaemon({ home: home.home, fakeUrl: fake.url, extraEnv: { VELMORA_BAIDU_ACCESS_TOKEN: 'bench-token' } })
const browser = await h.launchBrowser()
let stand
try {
  // 1. What the first view loads.
  const page = await h.newPage(browser)
  const loaded = new Map()
  page.on('response', async (r) => {
    const u = new URL(r.url())
    if (u.pathname.startsWith('/api') || u.pathname === '/ws' || u.pathname === '/health') return
    const sizes = await r.request().sizes().catch(() => null)
    loaded.set(u.pathname, { sent: sizes ? sizes.responseBodySize : 0, encoding: (await r.allHeaders())['content-encoding'] || '' })
  })
  await page.goto(`${daemon.base}/#/`)
  await page.waitForLoadState('networkidle')
  let raw = 0, gz = 0, sent = 0
  const rows = []
  for (const [p, s] of loaded) {
    const f = join(site, p === '/' ? 'index.html' : p.slice(1))
    if (!existsSync(f) || /\.(png|jpg|svg|ico)$/.test(f)) continue
    const bytes = readFileSync(f)
    const z = existsSync(f + '.gz') ? statSync(f + '.gz').size : gzipSync(bytes, { level: 9 }).length
    raw += bytes.length
    gz += z
    sent += s.sent
    rows.push(`  ${p.padEnd(44)} ${kib(bytes.length).padStart(11)} ${kib(z).padStart(10)} ${kib(s.sent).padStart(11)} ${s.encoding}`)
  }
  console.log('first view (#/): file, raw, gzip, sent by the daemon')
  console.log(rows.join('\n'))
  console.log(`  total: raw ${kib(raw)}, gzip ${kib(gz)} (target 300 KiB), sent ${kib(sent)}`)
  const readers = [...loaded.keys()].filter((p) => /xlsx|mammoth/.test(p))
  console.log(`  preview readers in the first view: ${readers.length ? readers.join(', ') : 'none'}`)
  await page.context().close()

  // 2 and 3 need a folder listing.
  let base = daemon.base
  let where = 'the daemon and the fake Netdisk'
  stand = await standIn(1000)
  if (!(await h.has(daemon.base, '/api/baidu/list'))) {
    base = stand.base
    where = 'a stand-in server (the daemon has no /api/baidu/list yet)'
  } else {
    await fake.bulk('/thousand', 1000)
    await fake.bulk('/big', 10000)
  }
  console.log(`\nlisting served by ${where}`)

  const floor = []
  const times = []
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now()
    const r = await fetch(`${base}/api/baidu/list?path=%2Fthousand&nocache=${i}`)
    await r.json()
    floor.push(performance.now() - t0)
    const p = await h.newPage(browser)
    // The cache is cold for each run: a fresh context.
    await p.goto(`${base}/#/?path=%2Fthousand`)
    await p.locator(`[data-test=file-list] [data-name="${first}"]`).waitFor({ timeout: 20000 })
    const nav = await p.evaluate(() => performance.now())
    times.push(nav)
    await p.context().close()
  }
  console.log(`load average after the navigation runs: ${load()}`)
  console.log(`navigation to a 1,000-entry folder shown: median ${median(times).toFixed(0)} ms (runs: ${times.map((t) => t.toFixed(0)).join(' ')}; target 500 ms)`)
  console.log(`reference, the same listing fetched alone from Node: median ${median(floor).toFixed(1)} ms`)
  const plain = []
  for (let i = 0; i < runs; i++) {
    const p = await h.newPage(browser)
    await p.goto(`${stand.base}/reference.html?n=1000`)
    await p.locator(`[data-name="${first}"]`).waitFor()
    plain.push(await p.evaluate(() => performance.now()))
    await p.context().close()
  }
  console.log(`reference, 1,000 rows of plain markup without script in the same browser: median ${median(plain).toFixed(0)} ms`)

  // 3. Scrolling ten thousand entries.
  const p = await h.newPage(browser)
  await p.goto(`${base}/#/?path=%2Fbig`)
  await p.locator(`[data-test=file-list] [data-name="${first}"]`).waitFor({ timeout: 30000 })
  const scroll = (sel) => p.evaluate(async (sel) => {
    const long = []
    const po = new PerformanceObserver((l) => long.push(...l.getEntries().map((e) => e.duration)))
    po.observe({ type: 'long-animation-frame', buffered: false })
    const el = document.querySelector(sel)
    const deltas = []
    let last = performance.now()
    await new Promise((done) => {
      const step = () => {
        const now = performance.now()
        deltas.push(now - last)
        last = now
        el.scrollTop += 600
        if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) done()
        else requestAnimationFrame(step)
      }
      requestAnimationFrame(step)
    })
    await new Promise((r) => setTimeout(r, 200))
    po.disconnect()
    deltas.shift()
    return { count: deltas.length, maxDelta: Math.max(...deltas), long }
  }, sel)
  const show = (what, f) =>
    console.log(`${what}: ${f.count} frames, longest frame interval ${f.maxDelta.toFixed(1)} ms, frames over 50 ms (long-animation-frame): ${f.long.length}${f.long.length ? ' (longest ' + Math.max(...f.long).toFixed(0) + ' ms)' : ''}`)
  // The same scroll recorded in Chromium's performance trace: intervals
  // between drawn frames of the page's renderer and its longest main-thread task.
  const traced = async (what, sel) => {
    await browser.startTracing(p, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'toplevel'] })
    const f = await scroll(sel)
    const trace = JSON.parse(String(await browser.stopTracing()))
    show(what, f)
    const ev = trace.traceEvents ?? trace
    const mains = new Set(ev.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`))
    const draws = new Map()
    for (const e of ev) if (e.name === 'DrawFrame') draws.set(e.pid, [...(draws.get(e.pid) ?? []), e.ts])
    const ts = [...draws.values()].sort((a, b) => b.length - a.length)[0] ?? []
    ts.sort((a, b) => a - b)
    const gaps = ts.slice(1).map((t, i) => (t - ts[i]) / 1000)
    const tasks = ev.filter((e) => e.ph === 'X' && /RunTask/.test(e.name) && mains.has(`${e.pid}:${e.tid}`)).map((e) => (e.dur ?? 0) / 1000)
    const over = gaps.filter((g) => g > 50).length
    console.log(`  trace: ${ts.length} frames drawn, longest interval ${gaps.length ? Math.max(...gaps).toFixed(1) : '-'} ms, intervals over 50 ms: ${over}; longest main-thread task ${tasks.length ? Math.max(...tasks).toFixed(1) : '-'} ms`)
  }
  await traced('scrolling 10,000 entries', '[data-test=file-list] .scroller')
  await p.goto(`${stand.base}/reference.html?n=10000`)
  await traced('reference, 10,000 rows of plain markup scrolled the same way', '#s')
  await p.context().close()
  console.log(`load average at the end: ${load()}`)
} finally {
  await browser.close()
  stand?.close()
  await daemon.stop()
  await fake.stop()
  home.cleanup()
}
