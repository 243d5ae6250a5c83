#!/usr/bin/env node
// Where the main thread of the page goes in a navigation to the file view
// showing a 1,000-entry folder: Chromium performance traces of the page.
// For each run: when the first row was drawn, and the CPU time the page's
// renderer spent until then (its main thread, and all its threads), which a
// busy machine stretches much less than the wall-clock figures, and the
// medians of the navigation's milestones (the script's arrival and
// evaluation, the replies, the mount that puts the rows in, the style, layout
// and paint of the frame that shows them). One more run, with the sampling
// profiler on, is then summarised as the main thread's work by kind, script
// time by function, and, in order, every piece of work of a few
// milliseconds or more.
//
//   node bench/web/trace.mjs [--build build] [--runs 5] [--out trace.json] [--min 3]
import { join, resolve } from 'node:path'
import { mkdirSync, writeFileSync } from 'node:fs'
import { loadavg } from 'node:os'

import { opt, repo, build, h, startBench } from './setup.mjs'

const minMs = Number(opt('--min', 3))

const fileName = (i) => `f${String(i).padStart(7, '0')}.txt`
console.log(`load average at start: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`)
const { home, fake, daemon, browser } = await startBench()
try {
  await fake.bulk('/thousand', 1000)
  // One navigation first, so that the daemon's and the fake's caches are as
  // warm as in the second and later runs of the benchmark.
  const warm = await browser.newPage()
  await warm.goto(`${daemon.base}/#/?path=%2Fthousand`)
  await warm.locator(`[data-name="${fileName(0)}"]`).waitFor({ timeout: 20000 })
  await warm.context().close()

  // One traced navigation in a fresh context (a cold cache, as a first visit).
  const traced = async (profile) => {
    const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1280, height: 800 } })
    const page = await context.newPage()
    await page.addInitScript(() => {
      // Settled when the row is drawn: awaited from here without putting
      // anything of the test's into the page (a wait for a condition would
      // compile Playwright's selector engine on the page's main thread).
      let drawn
      window.rowShown = new Promise((ok) => (drawn = ok))
      const mo = new MutationObserver(() => {
        const el = document.querySelector('[data-test=file-list] [data-name]')
        if (!el) return
        mo.disconnect()
        performance.mark('row-inserted')
        for (const e of [el, ...el.querySelectorAll('*')]) e.setAttribute('elementtiming', 'first-row')
      })
      mo.observe(document, { childList: true, subtree: true })
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) if (e.identifier === 'first-row') window.rowDrawn ??= e.renderTime
        if (window.rowDrawn) drawn()
      }).observe({ type: 'element', buffered: true })
      // Rows drawn before the application starts are replaced before their
      // paint is reported: the first contentful paint after they were put
      // in is the frame that shows them.
      new PerformanceObserver((l) => {
        for (const e of l.getEntries())
          if (e.name === 'first-contentful-paint' && performance.getEntriesByName('row-inserted').length) window.rowPainted ??= e.startTime
        if (window.rowPainted) drawn()
      }).observe({ type: 'paint', buffered: true })
    })
    const categories = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing', 'loading', 'v8.execute', 'toplevel', 'blink', 'fonts']
    await browser.startTracing(page, { categories: profile ? [...categories, 'disabled-by-default-v8.cpu_profiler'] : categories })
    await page.goto(`${daemon.base}/#/?path=%2Fthousand`, { waitUntil: 'commit' })
    await page.evaluate(() => Promise.race([window.rowShown, new Promise((_, fail) => setTimeout(() => fail(new Error('row not drawn')), 20000))]))
    const drawn = await page.evaluate(() => window.rowDrawn || window.rowPainted)
    const trace = JSON.parse(String(await browser.stopTracing()))
    await context.close()
    const ev = trace.traceEvents ?? trace
    const nav = ev.find((e) => e.name === 'navigationStart' && e.args?.data?.isLoadingMainFrame && e.args?.data?.documentLoaderURL?.startsWith(daemon.base))
    const t0 = nav.ts
    const end = t0 + drawn * 1000
    // CPU time of the renderer's outermost tasks until the row is drawn.
    const threads = new Map(ev.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.pid === nav.pid).map((e) => [e.tid, e.args?.name]))
    const cpu = (keep, stop = end) => {
      const until = new Map()
      let sum = 0
      for (const e of ev.filter((x) => x.pid === nav.pid && x.ph === 'X' && /RunTask/.test(x.name) && x.ts >= t0 && x.ts <= stop && keep(threads.get(x.tid))).sort((x, y) => x.ts - y.ts)) {
        if (e.ts < (until.get(e.tid) ?? 0)) continue
        until.set(e.tid, e.ts + e.dur)
        sum += e.tdur ?? 0
      }
      return sum / 1000
    }
    // The main thread's part ends with the commit of the frame that has the
    // row; what it does while that frame is drawn elsewhere is not counted.
    const inserted = ev.find((e) => e.pid === nav.pid && e.name === 'row-inserted')?.ts ?? end
    const commit = ev.filter((e) => e.pid === nav.pid && e.name === 'Commit' && threads.get(e.tid) === 'CrRendererMain' && e.ts > inserted).sort((x, y) => x.ts - y.ts)[0]
    const frameCpu = cpu((n) => n === 'CrRendererMain', commit ? commit.ts : end)
    // The milestones of the navigation on the page's main thread, in ms
    // from its start: the script's arrival and evaluation, the replies, the
    // task that puts the rows in (the mount), and the frame drawing them.
    const onMain = (e) => e.pid === nav.pid && threads.get(e.tid) === 'CrRendererMain' && e.ph === 'X'
    const rel = (us) => (us - t0) / 1000
    const finish = (re) => ev.find((e) => e.pid === nav.pid && e.name === 'ResourceFinish' && re.test(urlOf(e, ev)))
    const evalModule = ev.filter((e) => onMain(e) && e.name === 'v8.evaluateModule' && e.ts >= t0).sort((a, b) => b.dur - a.dur)[0]
    const mount = inserted ? ev.filter((e) => onMain(e) && /RunTask/.test(e.name) && e.ts <= inserted && e.ts + e.dur >= inserted).sort((a, b) => b.dur - a.dur)[0] : undefined
    const after = (name) => ev.filter((e) => onMain(e) && e.name === name && e.ts > inserted && (!commit || e.ts < commit.ts)).reduce((s, e) => s + e.dur / 1000, 0)
    const phases = {
      'script arrived': rel(finish(/\/assets\/index-[^/]*\.js/)?.ts ?? NaN),
      'script evaluated from': rel(evalModule?.ts ?? NaN),
      'script evaluated to': rel((evalModule?.ts ?? NaN) + (evalModule?.dur ?? 0)),
      'status reply': rel(finish(/\/api\/baidu\/status/)?.ts ?? NaN),
      'listing reply': rel(finish(/\/api\/baidu\/list/)?.ts ?? NaN),
      'mount task from': rel(mount?.ts ?? NaN),
      'rows put in': rel(inserted),
      'mount task to': rel((mount?.ts ?? NaN) + (mount?.dur ?? 0)),
      'script evaluation CPU (ms)': (evalModule?.tdur ?? NaN) / 1000,
      'mount task CPU (ms)': (mount?.tdur ?? NaN) / 1000,
      'style (ms)': after('UpdateLayoutTree'),
      'layout (ms)': after('Layout'),
      'paint (ms)': after('Paint'),
      'frame committed': rel(commit?.ts ?? NaN),
      'row drawn': drawn,
    }
    return { trace, ev, nav, t0, end, drawn, frameCpu, phases, mainCpu: cpu((n) => n === 'CrRendererMain'), allCpu: cpu(() => true) }
  }
  // A resource's address: on its send event, found by its request id.
  const sent = new Map()
  const urlOf = (e, ev) => {
    if (!sent.size) for (const x of ev) if (x.name === 'ResourceSendRequest') sent.set(x.args?.data?.requestId, x.args?.data?.url)
    return String(sent.get(e.args?.data?.requestId) ?? '')
  }
  const runs = Number(opt('--runs', 5))
  const results = []
  // The sampling profiler slows the page down: the last run is profiled, for
  // the table of functions only, and the figures are those of the others.
  for (let i = 0; i <= runs; i++) {
    sent.clear()
    results.push(await traced(i === runs))
  }
  const profiled = results.pop()
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1]
  const list = (k) => results.map((r) => r[k].toFixed(0)).join(' ')
  console.log(`first row drawn (Element Timing, or the first contentful paint after early rows): median ${median(results.map((r) => r.drawn)).toFixed(0)} ms (runs: ${list('drawn')})`)
  console.log(`renderer main-thread CPU until the frame with the row is committed: median ${median(results.map((r) => r.frameCpu)).toFixed(0)} ms (runs: ${list('frameCpu')})`)
  console.log(`renderer main-thread CPU until then: median ${median(results.map((r) => r.mainCpu)).toFixed(0)} ms (runs: ${list('mainCpu')})`)
  console.log(`renderer CPU, all threads: median ${median(results.map((r) => r.allCpu)).toFixed(0)} ms (runs: ${list('allCpu')})`)
  console.log('where it goes (medians, ms from navigation start unless marked):')
  for (const k of Object.keys(results[0].phases)) console.log(`  ${k.padEnd(24)} ${median(results.map((r) => r.phases[k])).toFixed(1).padStart(7)}   (runs: ${results.map((r) => r.phases[k].toFixed(0)).join(' ')})`)
  console.log(`load average after the runs: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`)
  const { trace, ev, nav, t0, end } = profiled
  const out = opt('--out', '')
  if (out) writeFileSync(out, JSON.stringify(trace))
  const mains = new Set(ev.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`))
  const main = ev.filter((e) => mains.has(`${e.pid}:${e.tid}`) && e.pid === nav.pid && e.ph === 'X' && e.ts >= t0 && e.ts <= end)
  const ms = (us) => (us / 1000).toFixed(1)
  console.log(`profiled run, first row drawn at ${((end - t0) / 1000).toFixed(0)} ms:`)
  // Time by kind of work, counting only the outermost event of each kind.
  const kinds = ['EvaluateScript', 'v8.compile', 'v8.compileModule', 'v8.evaluateModule', 'FunctionCall', 'ParseHTML', 'ParseAuthorStyleSheet', 'UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Layerize', 'UpdateLayer', 'HitTest', 'TimerFire', 'FireAnimationFrame', 'RunMicrotasks', 'V8.GC_SCAVENGER', 'MinorGC', 'MajorGC', 'ResourceReceivedData', 'ResourceFinish', 'Commit', 'RunTask', 'v8.run']
  const byKind = new Map()
  for (const k of kinds) {
    const spans = main.filter((e) => e.name === k).sort((a, b) => a.ts - b.ts)
    let total = 0, until = 0
    for (const s of spans) {
      const a = Math.max(s.ts, until), b = s.ts + (s.dur ?? 0)
      if (b > a) total += b - a
      until = Math.max(until, b)
    }
    if (total) byKind.set(k, total)
  }
  console.log('main thread by kind (ms, outermost events only; kinds nest):')
  for (const [k, v] of [...byKind].sort((a, b) => b[1] - a[1])) console.log(`  ${k.padEnd(24)} ${ms(v).padStart(7)}`)
  console.log(`events of ${minMs} ms or more, in order (ms from navigation start):`)
  const shown = main.filter((e) => (e.dur ?? 0) >= minMs * 1000 && e.name !== 'RunTask' && e.name !== 'ThreadControllerImpl::RunTask').sort((a, b) => a.ts - b.ts)
  for (const e of shown) {
    const what = e.args?.data?.url ?? e.args?.data?.functionName ?? e.args?.beginData?.url ?? e.args?.data?.type ?? ''
    console.log(`  ${ms(e.ts - t0).padStart(7)} +${ms(e.dur).padStart(6)}  ${e.name} ${String(what).slice(-60)}`)
  }
  const idle = []
  const tasks = main.filter((e) => e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask').sort((a, b) => a.ts - b.ts)
  let last = t0
  for (const t of tasks) {
    if (t.ts - last > 10000) idle.push(`${ms(last - t0)}-${ms(t.ts - t0)}`)
    last = Math.max(last, t.ts + (t.dur ?? 0))
  }
  console.log(`main thread idle for over 10 ms: ${idle.join(', ') || 'never'}`)
  // Script time by function: the sampling profiler's samples until the row
  // is drawn, each counted for the time until the next one.
  const prof = ev.find((e) => e.name === 'Profile' && e.pid === nav.pid)
  const nodes = new Map()
  const urls = new Map()
  const self = new Map()
  let at = prof?.args?.data?.startTime ?? 0
  for (const e of ev.filter((x) => x.name === 'ProfileChunk' && x.pid === nav.pid && x.id === prof?.id)) {
    const d = e.args.data
    for (const n of d.cpuProfile?.nodes ?? []) {
      nodes.set(n.id, n.callFrame)
      if (n.callFrame.url) urls.set(n.callFrame.scriptId, n.callFrame.url)
    }
    const samples = d.cpuProfile?.samples ?? []
    const deltas = d.timeDeltas ?? []
    for (let i = 0; i < samples.length; i++) {
      at += deltas[i] ?? 0
      if (at < t0 || at > end) continue
      const f = nodes.get(samples[i])
      const url = String(urls.get(f?.scriptId) ?? '').split('/').pop()
      const key = f ? `${f.functionName || '(anonymous)'} ${url}:${f.lineNumber ?? ''}:${f.columnNumber ?? ''}` : '?'
      self.set(key, (self.get(key) ?? 0) + (deltas[i + 1] ?? 0))
    }
  }
  console.log('script self time by function (ms, sampled):')
  for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${ms(v).padStart(7)}  ${k}`)
  const marks = ev.filter((e) => e.pid === nav.pid && e.ts >= t0 && e.ts <= end && /^(firstPaint|firstContentfulPaint|domContentLoadedEventStart|loadEventStart|row-inserted|ResourceSendRequest|ResourceFinish|ResourceReceiveResponse)$/.test(e.name))
  for (const m of marks.sort((a, b) => a.ts - b.ts)) console.log(`  ${ms(m.ts - t0).padStart(7)}  ${m.name} ${m.args?.data?.url ?? ''}`)
} finally {
  await browser.close()
  await daemon.stop()
  await fake.stop()
  home.cleanup()
}
