// What every web benchmark starts with: its options, the build it measures
// (the daemon and the fake Netdisk of --build, the web sources of this tree)
// and the browser test harness that starts them.
import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'

const args = process.argv.slice(2)
export const opt = (name, dflt) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : dflt
}
export const repo = resolve(import.meta.dirname, '../..')
export const build = resolve(opt('--build', join(repo, 'build')))
process.env.RAVIK_DAEMON_BIN ||= join(build, 'ravik-daemon')
process.env.RAVIK_FAKE_NETDISK_BIN ||= join(build, 'fake-netdisk')
process.env.RAVIK_WEB_DIR ||= join(repo, 'web')
export const h = await import(join(repo, 'tests/web/harness.mjs'))

// A private home with the daemon bound to a fresh fake Netdisk, and a
// browser; the caller stops them and cleans the home up.
export async function startBench() {
  const home = h.makeHome()
  const root = join(home.home, 'netdisk')
  mkdirSync(root, { recursive: true })
  const fake = await h.startFakeNetdisk(root)
  const daemon = await h.startDaemon({ home: home.home, fakeUrl: fake.url, extraEnv: { VELMORA_BAIDU_ACCESS_TOKEN: 'bench-token' } })
  const browser = await h.launchBrowser()
  return { home, fake, daemon, browser }
}
