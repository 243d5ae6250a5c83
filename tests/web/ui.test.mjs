// The web interface in a real browser against the real daemon and the fake
// Netdisk. Screenshots of the main views go to RAVIK_WEB_ARTIFACTS.
import { describe, it, before, after, afterEach } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync, existsSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import { gunzipSync } from 'node:zlib'
import {
  startDaemon, startFakeNetdisk, startFakeBackend, makeHome, launchBrowser, newPage, screenshot, axeViolations, has, waitFor, wsCommand, bindNetdisk,
  webRequire,
} from './harness.mjs'

// A one-pixel picture, a workbook and a Word document for the previews.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
function sampleSheet() {
  const XLSX = webRequire('xlsx')
  const wb = XLSX.utils.book_new()
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([['城市', '人口'], ['上海', 2487]]), '人口表')
  return XLSX.write(wb, { type: 'buffer', bookType: 'xlsx' })
}
function sampleWord() {
  const { CFB } = webRequire('xlsx')
  const zip = CFB.utils.cfb_new()
  const ns = 'http://schemas.openxmlformats.org'
  const add = (name, xml) => CFB.utils.cfb_add(zip, name, Buffer.from('<?xml version="1.0" encoding="UTF-8"?>' + xml))
  add('[Content_Types].xml', `<Types xmlns="${ns}/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`)
  add('_rels/.rels', `<Relationships xmlns="${ns}/package/2006/relationships"><Relationship Id="rId1" Type="${ns}/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>`)
  add('word/document.xml', `<w:document xmlns:w="${ns}/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>季度报告正文</w:t></w:r></w:p></w:body></w:document>`)
  return CFB.write(zip, { type: 'buffer', fileType: 'zip' })
}

let home, fake, backend, daemon, browser

before(async () => {
  home = makeHome()
  const root = join(home.home, 'netdisk')
  mkdirSync(join(root, 'docs'), { recursive: true })
  mkdirSync(join(root, 'pictures'), { recursive: true })
  writeFileSync(join(root, 'docs', 'readme.txt'), '你好，网盘！\nsecond line\n')
  writeFileSync(join(root, 'docs', 'notes.md'), '# notes\n')
  writeFileSync(join(root, 'docs', 'cities.xlsx'), sampleSheet())
  writeFileSync(join(root, 'docs', 'letter.docx'), sampleWord())
  writeFileSync(join(root, 'pictures', 'dot.png'), Buffer.from(PNG, 'base64'))
  fake = await startFakeNetdisk(root)
  backend = await startFakeBackend()
  daemon = await startDaemon({ home: home.home, fakeUrl: fake.url })
  // Every view but the login view needs a bound account once the daemon
  // knows about binding.
  if (await has(daemon.base, '/api/baidu/status')) await bindNetdisk(daemon.base)
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await daemon?.stop()
  await fake?.stop()
  await backend?.stop()
  home?.cleanup()
})

// Pages opened by a test are closed after it, whatever its outcome.
const opened = []
afterEach(async () => {
  for (const p of opened.splice(0)) await p.context().close().catch(() => {})
})

async function open(hash = '') {
  const page = await newPage(browser)
  opened.push(page)
  await page.goto(`${daemon.base}/${hash}`)
  return page
}

// The text box of an Element Plus input, which carries the data-test mark itself.
const field = (page, name) => page.locator(`input[data-test=${name}], [data-test=${name}] input`).first()

// The view is shown and its "/ws" connection is up.
async function online(page) {
  await page.locator('[data-test=frame]').waitFor()
  await waitFor(() => {
    const ws = page.sockets.at(-1)
    return ws?.greeted && !ws.isClosed()
  }, "the daemon's greeting on the page's /ws connection")
  await page.waitForSelector('[data-test=offline]', { state: 'detached' })
}

describe('embedded site', () => {
  it('serves the built page with hashed assets and their cache rules', async () => {
    const r = await fetch(daemon.base + '/')
    assert.equal(r.status, 200)
    assert.match(r.headers.get('cache-control') ?? '', /no-cache/)
    const html = await r.text()
    assert.match(html, /lang="zh-CN"/)
    const assets = [...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+)"/g)].map((m) => m[1])
    assert.ok(assets.length >= 2, 'index.html names its script and style sheet')
    for (const a of assets) {
      const res = await fetch(`${daemon.base}/${a}`)
      assert.equal(res.status, 200, a)
      assert.match(res.headers.get('cache-control') ?? '', /immutable/, a)
      // The gzip sibling made at build time holds the same bytes.
      const gz = await fetch(`${daemon.base}/${a}.gz`, { headers: { 'Accept-Encoding': 'identity' } })
      if (gz.status === 200 && !gz.headers.get('content-encoding')) {
        const plain = Buffer.from(await res.arrayBuffer())
        assert.deepEqual(gunzipSync(Buffer.from(await gz.arrayBuffer())), plain, a)
      }
    }
  })

  it('loads nothing from outside loopback and keeps the readers out of the first view', async () => {
    const page = await open('#/sync')
    await online(page)
    await page.waitForSelector('text=同步任务')
    assert.deepEqual(page.outside, [])
    assert.deepEqual(page.errors, [])
    assert.ok(page.scripts.length > 0)
    assert.ok(!page.scripts.some((u) => /xlsx|mammoth/.test(u)), page.scripts.join('\n'))
  })
})

describe('sync view', () => {
  it('creates, pauses, resumes and deletes a session through the local folder browser', async () => {
    const src = join(home.home, 'Documents', 'project')
    mkdirSync(src, { recursive: true })
    writeFileSync(join(src, 'a.txt'), 'a')
    const page = await open('#/sync')
    await online(page)
    await page.click('[data-test=new-session]')
    await page.getByRole('button', { name: '浏览…' }).click()
    const dialog = page.getByRole('dialog', { name: '选择本机文件夹' })
    await dialog.getByRole('button', { name: 'Documents' }).click()
    await dialog.getByRole('button', { name: 'project' }).click()
    await dialog.locator('[data-test=local-confirm]').click()
    assert.equal(await field(page, 'source-path').inputValue(), src)
    await page.locator('#s-remote').fill('/同步文件/project')
    await page.click('[data-test=create-session]')
    const card = page.locator('[data-test=session][data-session=project]')
    await card.waitFor()
    await screenshot(page, 'sync')
    assert.match(await card.innerText(), /百度网盘 \/同步文件\/project/)

    await card.locator('[data-test=pause]').click()
    await card.getByText('已暂停').first().waitFor()
    await card.locator('[data-test=pause]').click()
    await card.getByRole('button', { name: '暂停' }).waitFor()

    // The list comes back from the daemon after a reload.
    await page.reload()
    await card.waitFor()

    await card.locator('[data-test=delete-session]').click()
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click()
    await card.waitFor({ state: 'detached' })
    const list = await wsCommand(daemon.base, 'listSessions')
    assert.deepEqual(list.payload, [])
  })

  it('syncs a folder to the backend on demand', async () => {
    const src = join(home.home, 'report')
    mkdirSync(join(src, 'sub'), { recursive: true })
    writeFileSync(join(src, 'q1.txt'), 'quarter one')
    writeFileSync(join(src, 'sub', 'q2.txt'), 'quarter two')
    home.setPick(src)
    const page = await open('#/sync')
    await online(page)
    await page.click('[data-test=new-session]')
    // The native picker answers with the folder written for it.
    await page.getByRole('button', { name: '选择…' }).first().click()
    await waitFor(async () => (await field(page, 'source-path').inputValue()) === src, 'the picked folder')
    await page.getByText('后端文件夹', { exact: true }).click()
    await field(page, 'api-base').fill(backend.url)
    await field(page, 'folder-id').fill('7')
    await field(page, 'jwt').fill('jwt-for-tests')
    await page.click('[data-test=create-session]')
    const card = page.locator('[data-test=session][data-session=report]')
    await card.waitFor()
    await card.locator('[data-test=sync-now]').click()
    await waitFor(async () => /成功/.test(await card.locator('[data-test=last-sync]').innerText()), 'the pass to succeed', 30000)
    assert.match(await card.innerText(), /已同步 2 个/)
    await screenshot(page, 'sync-done')
    await card.locator('[data-test=delete-session]').click()
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click()
    await card.waitFor({ state: 'detached' })
  })

  it('shows the daemon\'s own words when creating a session fails', async () => {
    const page = await open('#/sync')
    await online(page)
    await page.click('[data-test=new-session]')
    await field(page, 'source-path').fill(join(home.home, 'nowhere'))
    await page.locator('#s-remote').fill('')
    await page.click('[data-test=create-session]')
    const msg = page.locator('.el-message--error')
    await msg.waitFor()
    assert.match(await msg.innerText(), /目标路径不能为空/)
  })

  it('saves the client configuration', async () => {
    const page = await open('#/sync')
    await online(page)
    const name = field(page, 'client-name')
    await name.fill('办公室电脑')
    await page.click('[data-test=save-client]')
    await page.locator('.el-message--success').waitFor()
    const reply = await wsCommand(daemon.base, 'getDaemonSettings')
    assert.equal(reply.payload.clientName, '办公室电脑')
    await page.reload()
    await waitFor(async () => (await name.inputValue()) === '办公室电脑', 'the stored name to show')
  })
})

describe('system view', () => {
  it('shows the version and host name and saves the limits', async (t) => {
    const page = await open('#/system')
    await online(page)
    await page.locator('[data-test=version]').waitFor()
    await waitFor(async () => (await page.locator('[data-test=version]').innerText()).trim() !== '', 'the version')
    await screenshot(page, 'system')
    if (!(await has(daemon.base, '/api/settings'))) {
      // Without the settings endpoint the view says why it cannot read them.
      assert.match(await page.locator('[data-test=settings-error]').innerText(), /读取设置失败/)
      t.skip('the daemon has no /api/settings yet')
      return
    }
    await field(page, 'max-versions').fill('4')
    await page.click('[data-test=save-settings]')
    await page.locator('.el-message--success').waitFor()
    const s = await (await fetch(daemon.base + '/api/settings')).json()
    assert.equal(s.maxVersions, 4)
  })
})

describe('connection', () => {
  it('says it is still connecting when the first connection does not open', async () => {
    const page = await newPage(browser)
    opened.push(page)
    // Every attempt of the page is refused before it opens.
    await page.routeWebSocket(/\/ws$/, (ws) => ws.close())
    await page.goto(`${daemon.base}/#/sync`)
    await page.locator('[data-test=frame]').waitFor()
    const notice = page.locator('[data-test=offline]')
    await notice.waitFor()
    assert.match(await notice.innerText(), /正在连接本机服务/)
  })

  it('shows when the daemon is gone and reconnects once it is back', async () => {
    const page = await open('#/sync')
    await online(page)
    await daemon.stop()
    try {
      await page.locator('[data-test=offline]').waitFor()
      assert.match(await page.locator('[data-test=offline]').innerText(), /连接已断开/)
      await screenshot(page, 'offline')
    } finally {
      daemon = await startDaemon({ home: home.home, port: daemon.port, fakeUrl: fake.url })
    }
    await online(page)
    // Commands work again on the new connection.
    await page.click('[data-test=new-session]')
    await page.getByRole('button', { name: '选择…' }).first().waitFor()
  })
})

describe('accessibility', () => {
  for (const view of ['#/sync', '#/system', '#/file-tools']) {
    it(`${view} has no serious axe findings`, async () => {
      const page = await open(view)
      await page.waitForLoadState('networkidle')
      const v = await axeViolations(page)
      assert.deepEqual(v, [], JSON.stringify(v, null, 2))
      })
  }
})

// The Netdisk views need the binding and browsing endpoints of the daemon.
describe('netdisk views', () => {
  let skip = ''
  before(async () => {
    if (!(await has(daemon.base, '/api/baidu/status'))) skip = 'the daemon has no /api/baidu/status yet (Netdisk binding endpoints)'
    else if (!(await has(daemon.base, '/api/baidu/list'))) skip = 'the daemon has no /api/baidu/list yet (Netdisk browsing endpoints)'
  })

  it('binds the account from the login view', async (t) => {
    if (skip) return t.skip(skip)
    const r = await fetch(daemon.base + '/api/baidu/disconnect', { method: 'POST' })
    assert.equal(r.status, 200)
    const page = await open('')
    await page.waitForURL(/#\/login/)
    await page.locator('[data-test=connect]').waitFor()
    await screenshot(page, 'login')
    const v = await axeViolations(page)
    assert.deepEqual(v, [], JSON.stringify(v, null, 2))
    await page.click('[data-test=connect]')
    // The fake platform authorises at once; the daemon's page sends us home.
    await page.waitForURL(`${daemon.base}/#/`, { timeout: 20000 })
    await page.locator('[data-test=file-list]').waitFor()
    const st = await (await fetch(daemon.base + '/api/baidu/status')).json()
    assert.equal(st.bound, true)
  })

  it('browses, creates, renames, copies, moves and deletes', async (t) => {
    if (skip) return t.skip(skip)
    const page = await open('#/')
    const list = page.locator('[data-test=file-list]')
    await list.locator('[data-name=docs]').waitFor()
    await screenshot(page, 'files')
    await list.getByRole('button', { name: 'docs', exact: true }).click()
    await list.locator('[data-name="readme.txt"]').waitFor()
    assert.match(await page.locator('nav[aria-label=所在位置]').innerText(), /docs/)

    await page.click('[data-test=mkdir]')
    await page.getByRole('dialog').locator('input').fill('新建目录')
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click()
    await list.locator('[data-name=新建目录]').waitFor()

    await list.locator('[data-name="notes.md"]').click()
    await page.click('[data-test=rename]')
    await page.getByRole('dialog').locator('input').fill('renamed.md')
    await page.getByRole('dialog').getByRole('button', { name: '确定' }).click()
    await list.locator('[data-name="renamed.md"]').waitFor()

    await list.locator('[data-name="renamed.md"]').click()
    await page.click('[data-test=copy]')
    let dlg = page.getByRole('dialog', { name: /复制/ })
    await dlg.getByRole('button', { name: /pictures/ }).click()
    await dlg.locator('[data-test=picker-confirm]').click()
    await page.locator('.el-message--success').first().waitFor()

    await list.locator('[data-name="readme.txt"]').click()
    await page.click('[data-test=move]')
    dlg = page.getByRole('dialog', { name: /移动/ })
    await dlg.getByRole('button', { name: /新建目录/ }).waitFor()
    await dlg.getByRole('button', { name: /pictures/ }).click()
    await dlg.locator('[data-test=picker-confirm]').click()
    await list.locator('[data-name="readme.txt"]').waitFor({ state: 'detached' })

    await list.locator('[data-name="renamed.md"]').click()
    await page.click('[data-test=delete]')
    await page.getByRole('dialog', { name: '删除' }).getByRole('button', { name: '确定' }).click()
    await list.locator('[data-name="renamed.md"]').waitFor({ state: 'detached' })

    const tree = JSON.stringify(await fake.tree())
    assert.match(tree, /\/pictures\/renamed\.md/)
    assert.match(tree, /\/pictures\/readme\.txt/)
    assert.match(tree, /\/docs\/新建目录/)
  })

  it('opens the folder named in the address with one status and one listing request, showing a refusal in the daemon\'s words', async (t) => {
    if (skip) return t.skip(skip)
    // A folder no earlier test listed, so the daemon's folder cache cannot answer.
    await fake.put('/first-view', null, true)
    await fake.put('/first-view/kept.txt', 'x')
    await fake.fault({ api: 'list', times: -1, errno: -9 })
    try {
      const page = await newPage(browser)
      opened.push(page)
      const asked = []
      page.on('request', (r) => {
        const u = new URL(r.url())
        if (u.pathname.startsWith('/api/baidu/')) asked.push(u.pathname)
      })
      await page.goto(`${daemon.base}/#/?path=%2Ffirst-view`)
      const shown = await page.locator('[data-test=list-error]').innerText()
      const reply = await (await fetch(`${daemon.base}/api/baidu/list?path=%2Ffirst-view`)).json()
      assert.equal(reply.ok, false)
      assert.equal(shown, reply.error)
      assert.deepEqual(asked.sort(), ['/api/baidu/list', '/api/baidu/status'])
      await fake.fault(null)
      // Asked again, the folder is shown.
      await page.getByRole('button', { name: '刷新' }).click()
      await page.locator('[data-test=file-list] [data-name="kept.txt"]').waitFor()
      await page.locator('[data-test=list-error]').waitFor({ state: 'detached' })
    } finally {
      await fake.fault(null)
    }
  })

  it('lists a folder with folders first, names in number order, sizes, and names as text only', async (t) => {
    if (skip) return t.skip(skip)
    const hostile = '<img src=x onerror="window.pwned=1">.txt'
    await fake.put('/early', null, true)
    await fake.put('/early/zdir', null, true)
    for (const [name, body] of [['b10.txt', 'x'], ['b9.txt', 'x'.repeat(1500)], ['文档.txt', ''], [hostile, 'x']]) await fake.put(`/early/${name}`, body)
    const page = await open('#/?path=%2Fearly')
    const list = page.locator('[data-test=file-list]')
    await list.getByRole('button', { name: hostile, exact: true }).waitFor()
    const rows = await list.locator('[data-name]').evaluateAll((els) =>
      els.map((r) => [r.getBoundingClientRect().top, r.dataset.name, r.querySelector('.size').textContent.trim()]).sort((a, b) => a[0] - b[0]),
    )
    // Folders first, then names, numbers by their value.
    assert.deepEqual(
      rows.map((r) => r[1]).filter((n) => n !== '文档.txt'),
      ['zdir', hostile, 'b9.txt', 'b10.txt'],
    )
    assert.equal(rows.length, 5)
    const shown = Object.fromEntries(rows.map((r) => [r[1], r[2]]))
    assert.deepEqual([shown.zdir, shown[hostile], shown['b9.txt']], ['-', '1 B', '1.5 KB'])
    // The hostile name stayed text.
    assert.equal(await page.locator('img[src=x]').count(), 0)
    assert.equal(await page.evaluate(() => window.pwned), undefined)
  })

  it('restores from the recycle bin', async (t) => {
    if (skip) return t.skip(skip)
    const page = await open('#/trash')
    const row = page.locator('[data-test=trash-table] .el-table__row', { hasText: 'renamed.md' })
    await row.waitFor()
    await screenshot(page, 'trash')
    await row.locator('.el-checkbox').click()
    await page.click('[data-test=restore]')
    await page.locator('.el-message--success').waitFor()
    assert.match(JSON.stringify(await fake.tree()), /\/docs\/renamed\.md/)
  })

  it('searches and previews a text file', async (t) => {
    if (skip) return t.skip(skip)
    const page = await open('#/search')
    await field(page, 'search-input').fill('readme')
    await page.keyboard.press('Enter')
    const hit = page.locator('[data-test=file-list] [data-name="readme.txt"]')
    await hit.waitFor()
    await hit.getByRole('button', { name: 'readme.txt' }).click()
    const preview = page.locator('[data-test=preview]')
    await preview.getByText('你好，网盘！').waitFor()
    await screenshot(page, 'preview')
  })

  it('shows thumbnails for pictures', async (t) => {
    if (skip) return t.skip(skip)
    const page = await open('#/?path=%2Fpictures')
    const img = page.locator('[data-test=file-list] [data-name="dot.png"] img')
    await img.waitFor()
    await waitFor(() => img.evaluate((el) => el.complete && el.naturalWidth > 0), 'the thumbnail to load')
    // Files that are not pictures keep their icon.
    assert.equal(await page.locator('[data-test=file-list] [data-name="readme.txt"] img').count(), 0)
  })

  // The readers are separate script parts, asked for only when a preview needs them.
  for (const c of [
    { name: 'cities.xlsx', text: '上海', reader: /\/assets\/xlsx-[^/]+\.js$/ },
    { name: 'letter.docx', text: '季度报告正文', reader: /\/assets\/mammoth[^/]*\.js$/ },
  ]) {
    it(`previews ${c.name} with its reader loaded on demand`, async (t) => {
      if (skip) return t.skip(skip)
      const page = await open('#/?path=%2Fdocs')
      const row = page.locator(`[data-test=file-list] [data-name="${c.name}"]`)
      await row.waitFor()
      assert.ok(!page.scripts.some((u) => c.reader.test(u)), `loaded before the preview:\n${page.scripts.join('\n')}`)
      await row.getByRole('button', { name: c.name }).click()
      await page.locator('[data-test=preview]').getByText(c.text).waitFor()
      assert.ok(page.scripts.some((u) => c.reader.test(u)), `no separate reader part:\n${page.scripts.join('\n')}`)
    })
  }

  // The fake answers the platform's transfer calls slowly, so a transfer runs
  // long enough to be driven from the panel: an upload of three parts and a
  // folder download of three files, each call three seconds.
  for (const c of [
    {
      what: 'an upload',
      api: 'upload',
      row: 'transfer-row',
      name: 'slow-up.bin',
      view: ['/docs', 'letter.docx'],
      async prepare() {
        const file = join(home.home, this.name)
        writeFileSync(file, randomBytes(9 << 20))
        home.setPick(file)
      },
      async start(page) {
        await page.getByRole('button', { name: '本机文件…' }).click()
      },
      async after() {
        assert.doesNotMatch(JSON.stringify(await fake.tree()), /slow-up\.bin/)
      },
    },
    {
      what: 'a folder download',
      api: 'download',
      row: 'download-row',
      name: 'slow-down',
      // A folder the daemon has not listed yet, so no cached listing hides it.
      view: ['/transfers', 'slow-down'],
      async prepare() {
        for (const f of ['a', 'b', 'c']) await fake.put(`/transfers/${this.name}/${f}.bin`, randomBytes(64 << 10))
        const target = join(home.home, 'slow-downloads')
        mkdirSync(target, { recursive: true })
        home.setPick(target)
      },
      async start(page) {
        await page.locator(`[data-test=file-list] [data-name="${this.name}"]`).click()
        await page.click('[data-test=download-local]')
      },
      async after() {
        // The cancel stops the task before its last file arrives whole.
        const dir = join(home.home, 'slow-downloads', this.name)
        const whole = ['a', 'b', 'c'].filter((f) => existsSync(join(dir, `${f}.bin`)) && statSync(join(dir, `${f}.bin`)).size === 64 << 10)
        assert.ok(whole.length < 3, `all files downloaded despite the cancel: ${whole}`)
      },
    },
  ]) {
    it(`pauses, resumes and cancels ${c.what} from the panel, across a reload`, async (t) => {
      if (skip) return t.skip(skip)
      await c.prepare()
      await fake.fault({ api: c.api, times: 1000, delayMs: 3000 })
      try {
        const page = await open(`#/?path=${encodeURIComponent(c.view[0])}`)
        await page.locator(`[data-test=file-list] [data-name="${c.view[1]}"]`).waitFor()
        await c.start(page)
        const row = (status) => page.locator(`[data-test=${c.row}][data-status=${status}]`, { hasText: c.name })
        await row('running').getByRole('button', { name: '暂停' }).click()
        await row('paused').waitFor()
        // The panel comes back from the daemon's snapshot.
        await page.reload()
        await row('paused').getByRole('button', { name: '继续' }).click()
        await row('running').getByRole('button', { name: '取消' }).click()
        await row('cancelled').waitFor()
      } finally {
        await fake.fault(null)
      }
      await c.after()
    })
  }

  it('uploads from the browser with progress to completion and downloads it back', async (t) => {
    if (skip) return t.skip(skip)
    const page = await open('#/?path=%2Fpictures')
    await page.locator('[data-test=file-list] [data-name="readme.txt"]').waitFor()
    const big = Buffer.alloc(3 << 20, 7)
    await page.locator('[data-test=file-input]').setInputFiles({ name: 'big.bin', mimeType: 'application/octet-stream', buffer: big })
    const row = page.locator('[data-test=transfer-row]', { hasText: 'big.bin' })
    await row.waitFor()
    await page.locator('[data-test=transfer-row][data-status=success]', { hasText: 'big.bin' }).waitFor({ timeout: 30000 })
    await screenshot(page, 'transfers')
    const file = page.locator('[data-test=file-list] [data-name="big.bin"]')
    await file.waitFor()

    await file.click()
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-test=download]')])
    const saved = join(home.home, 'big.bin')
    await download.saveAs(saved)
    assert.deepEqual(readFileSync(saved), big)
  })

  it('keeps the file view smooth with ten thousand entries', async (t) => {
    if (skip) return t.skip(skip)
    await fake.bulk('/many', 10000)
    const page = await open('#/?path=%2Fmany')
    await page.locator('[data-test=file-list] [data-name="f0000000.txt"]').waitFor({ timeout: 30000 })
    // Only the visible rows are in the page.
    const rows = await page.locator('[data-test=file-list] .item').count()
    assert.ok(rows < 100, `rendered ${rows} rows`)
    await page.locator('[data-test=file-list] .scroller').evaluate((el) => (el.scrollTop = el.scrollHeight))
    await page.locator('[data-test=file-list] [data-name="f0009999.txt"]').waitFor()
  })

  it('has no serious axe findings in the file views', async (t) => {
    if (skip) return t.skip(skip)
    for (const view of ['#/', '#/search', '#/trash']) {
      const page = await open(view)
      await page.waitForLoadState('networkidle')
      const v = await axeViolations(page)
      assert.deepEqual(v, [], `${view}: ${JSON.stringify(v, null, 2)}`)
      }
  })
})
