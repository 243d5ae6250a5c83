#!/usr/bin/env node
// Web interface figures, measured in headless Chromium on loopback:
//   1. bytes the first view (the Netdisk file view) loads: HTML, scripts and
//      styles, raw and gzip-compressed as the build prepares them, and what
//      the daemon actually sent;
//   2. navigation to the file view showing a 1,000-entry folder, median of
//      several runs, measured from outside (Playwright's poll) and inside the
//      page (the row's paint), on the test harness's page and on a bare page
//      that nothing of the test's runs in until the row is drawn, with the
//      page's own timings of each request, next to a bare fetch of the same
//      listing and the same rows as plain markup measured the same ways;
//   3. the longest frame while scrolling a 10,000-entry folder from top to
//      bottom, 600 pixels a frame: Chromium's long-animation-frame entries
//      and its performance trace (intervals between drawn frames, longest
//      main-thread task); once with the page settled (its "/ws" greeting
//      handled, then at rest), as a person meets the list, and once from the
//      moment the first row is there, so that start-up work that a person
//      scrolling at once would meet is shown too (see the section below).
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

import { opt, repo, build, h, startBench } from './setup.mjs'

const runs = Number(opt('--runs', 15))
const site = join(build, 'web', 'site')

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
const { home, fake, daemon, browser } = await startBench()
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

  // Two measures of the moment the folder's first row is on screen, both
  // counted from navigation start (performance.now() in the page):
  //  - as seen from here: Playwright's locator poll succeeds, then one more
  //    round trip reads the page's clock. This counts the poll's interval
  //    (its steps grow to half a second) and the round trip.
  //  - in the page: an init script marks the row when it is inserted and
  //    takes Chromium's own paint time of its text (Element Timing); the
  //    moment after the next frame stands in when no paint entry comes.
  // Both are taken in the same runs, for the application and for the plain
  // markup alike.
  const watchRow = (sel) => {
    const w = (window.rowSeen = { inserted: 0, painted: 0, framed: 0, live: 0 })
    // Settled once the application's own row is there and drawn.
    let shown
    window.rowShown = new Promise((ok) => (shown = ok))
    const check = () => (w.painted || w.framed) && w.live && shown()
    // Rows drawn by the page before its application starts would sit in an
    // inert frame (#early): the application's own row is noted apart.
    const live = new MutationObserver(() => {
      const el = [...document.querySelectorAll(sel)].find((e) => !e.closest('#early'))
      if (!el) return
      live.disconnect()
      w.live = performance.now()
      check()
    })
    live.observe(document, { childList: true, subtree: true })
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) if (e.identifier === 'first-row' && !w.painted) w.painted = e.renderTime || e.loadTime
      check()
    }).observe({ type: 'element', buffered: true })
    const mo = new MutationObserver(() => {
      const el = document.querySelector(sel)
      if (!el) return
      mo.disconnect()
      w.inserted = performance.now()
      for (const e of [el, ...el.querySelectorAll('*')]) e.setAttribute('elementtiming', 'first-row')
      requestAnimationFrame(() => {
        const ch = new MessageChannel()
        ch.port1.onmessage = () => {
          w.framed = performance.now()
          check()
        }
        ch.port2.postMessage(0)
      })
    })
    mo.observe(document, { childList: true, subtree: true })
  }
  // Where the time of one navigation goes, from the page's own timings.
  const phases = () => {
    const at = (re) => performance.getEntriesByType('resource').find((r) => re.test(r.name))
    const nav = performance.getEntriesByType('navigation')[0]
    const span = (r) => (r ? [r.startTime, r.responseEnd] : [NaN, NaN])
    return {
      html: [nav.requestStart, nav.responseEnd],
      script: span(at(/\/assets\/index-[^/]*\.js/)),
      style: span(at(/\/assets\/index-[^/]*\.css/)),
      status: span(at(/\/api\/baidu\/status/)),
      list: span(at(/\/api\/baidu\/list/)),
      domContentLoaded: [nav.domContentLoadedEventStart, nav.domContentLoadedEventEnd],
      firstContentfulPaint: [NaN, performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN],
    }
  }
  // The test harness's page passes every request through a handler here (to
  // refuse any that leaves loopback), which a user's browser does not do; a
  // bare page only notes such requests. On the harness's page the row is also
  // waited for by Playwright's locator, whose selector engine (a script of a
  // few hundred KiB) is put into the page and compiled on its main thread
  // once the page has loaded: for the application, whose rows come after its
  // load event, that is while it starts or draws its first frame. On a bare
  // page nothing of the test's runs in the page until the row is drawn: the
  // page's own promise is awaited, asked for as soon as the navigation
  // commits.
  const outside = new Set()
  const barePage = async () => {
    const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1280, height: 800 } })
    const p = await context.newPage()
    p.on('request', (r) => {
      const u = new URL(r.url())
      if (!['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname) && !['data:', 'blob:'].includes(u.protocol)) outside.add(u.href)
    })
    return p
  }
  const navigate = async (url, sel, timeout, bare = false) => {
    const p = bare ? await barePage() : await h.newPage(browser)
    await p.addInitScript(watchRow, sel)
    let polled = NaN
    if (bare) {
      await p.goto(url, { waitUntil: 'commit' })
      await p.evaluate((ms) => Promise.race([window.rowShown, new Promise((_, fail) => setTimeout(() => fail(new Error('row not shown')), ms))]), timeout)
    } else {
      await p.goto(url)
      await p.locator(sel).waitFor({ timeout })
      polled = await p.evaluate(() => performance.now())
      await p.waitForFunction(() => (window.rowSeen.painted || window.rowSeen.framed) && window.rowSeen.live, null, { timeout })
    }
    const seen = await p.evaluate(() => window.rowSeen)
    const ph = await p.evaluate(phases)
    await p.context().close()
    return { polled, inserted: seen.inserted, drawn: seen.painted || seen.framed, live: seen.live, byPaint: !!seen.painted, phases: ph }
  }
  const summary = (rs, bare = []) => {
    const m = (k) => median(rs.map((r) => r[k])).toFixed(0)
    const list = (k) => rs.map((r) => r[k].toFixed(0)).join(' ')
    const how = rs.every((r) => r.byPaint) ? 'paint entry' : rs.some((r) => r.byPaint) ? 'paint entry or next frame' : 'next frame'
    return [
      `    seen from the test (locator poll + round trip): median ${m('polled')} ms (runs: ${list('polled')})`,
      `    in the page, row drawn (${how}): median ${m('drawn')} ms (runs: ${list('drawn')}), inserted at ${m('inserted')} ms`,
      ...(bare.length
        ? [
            `    in the page, bare (no request handler, no locator; nothing of the test's in the page until the row is drawn): median ${median(bare.map((r) => r.drawn)).toFixed(0)} ms (runs: ${bare.map((r) => r.drawn.toFixed(0)).join(' ')}), inserted at ${median(bare.map((r) => r.inserted)).toFixed(0)} ms`,
          ]
        : []),
    ].join('\n')
  }

  const floor = []
  const app = []
  const appBare = []
  const rowSel = `[data-test=file-list] [data-name="${first}"]`
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now()
    const r = await fetch(`${base}/api/baidu/list?path=%2Fthousand&nocache=${i}`)
    await r.json()
    floor.push(performance.now() - t0)
    // The cache is cold for each run: a fresh context.
    app.push(await navigate(`${base}/#/?path=%2Fthousand`, rowSel, 20000))
    appBare.push(await navigate(`${base}/#/?path=%2Fthousand`, rowSel, 20000, true))
  }
  console.log(`load average after the navigation runs: ${load()}`)
  console.log(`navigation to a 1,000-entry folder shown (target 500 ms):`)
  console.log(summary(app, appBare))
  if (outside.size) console.log(`  requests that left loopback: ${[...outside].join(' ')}`)
  console.log('  where it goes (medians, ms from navigation start, start-end):')
  for (const k of Object.keys(app[0].phases)) {
    const a = median(app.map((r) => r.phases[k][0]))
    const b = median(app.map((r) => r.phases[k][1]))
    console.log(`    ${k.padEnd(22)} ${Number.isNaN(a) ? '' : a.toFixed(0).padStart(5) + ' -'} ${b.toFixed(0).padStart(5)}`)
  }
  console.log(`    ${'first row inserted'.padEnd(22)}       ${median(app.map((r) => r.inserted)).toFixed(0).padStart(5)}`)
  console.log(`    ${'first row drawn'.padEnd(22)}       ${median(app.map((r) => r.drawn)).toFixed(0).padStart(5)}`)
  console.log(`    ${"the app's own row".padEnd(22)}       ${median(app.map((r) => r.live)).toFixed(0).padStart(5)}`)
  console.log(`reference, the same listing fetched alone from Node: median ${median(floor).toFixed(1)} ms`)
  const plain = []
  const plainBare = []
  for (let i = 0; i < runs; i++) {
    plain.push(await navigate(`${stand.base}/reference.html?n=1000`, `[data-name="${first}"]`, 20000))
    plainBare.push(await navigate(`${stand.base}/reference.html?n=1000`, `[data-name="${first}"]`, 20000, true))
  }
  console.log(`reference, 1,000 rows of plain markup without script in the same browser:`)
  console.log(summary(plain, plainBare))
  console.log(`load average after the reference runs: ${load()}`)

  // 3. Scrolling ten thousand entries.
  // Two starts: the moment the first row is there (what a person who
  // scrolls at once meets: the page's start-up work that follows its first
  // frame falls into the first scrolling frames), and once the page has
  // settled: its "/ws" greeting handled, two frames drawn after it, and an
  // idle period long enough to mean that no frame is due. The second is how
  // a person usually meets the list, and the figure held to 50 ms; the first
  // is shown beside it so that start-up work too long for a frame is seen.
  const open = async (settled) => {
    const p = await h.newPage(browser)
    const greeted = new Promise((ok) =>
      p.on('websocket', (ws) => ws.on('framereceived', (f) => /"type"\s*:\s*"hello"/.test(String(f.payload)) && ok())),
    )
    await p.goto(`${base}/#/?path=%2Fbig`)
    await p.locator(`[data-test=file-list] [data-name="${first}"]`).waitFor({ timeout: 30000 })
    if (settled) {
      await greeted
      await p.evaluate(
        () =>
          new Promise((ok) => {
            const rest = (d) => (d.timeRemaining() >= 40 ? ok() : requestIdleCallback(rest))
            requestAnimationFrame(() => requestAnimationFrame(() => requestIdleCallback(rest)))
            // A page that never comes to rest is scrolled all the same.
            setTimeout(ok, 5000)
          }),
      )
    }
    return p
  }
  const scroll = (p, sel) => p.evaluate(async (sel) => {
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
  const traced = async (p, what, sel) => {
    await browser.startTracing(p, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'toplevel'] })
    const f = await scroll(p, sel)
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
  for (const [settled, what] of [
    [true, 'scrolling 10,000 entries once the page has settled (target: no frame over 50 ms)'],
    [false, 'scrolling 10,000 entries from the moment the first row is there'],
  ]) {
    const p = await open(settled)
    await traced(p, what, '[data-test=file-list] .scroller')
    await p.context().close()
  }
  const p = await h.newPage(browser)
  await p.goto(`${stand.base}/reference.html?n=10000`)
  await traced(p, 'reference, 10,000 rows of plain markup scrolled the same way', '#s')
  await p.context().close()
  console.log(`load average at the end: ${load()}`)
} finally {
  await browser.close()
  stand?.close()
  await daemon.stop()
  await fake.stop()
  home.cleanup()
}
