import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'
import { gzipSync, constants } from 'node:zlib'
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

// Writes a gzip sibling next to every text file of the output, so the daemon
// can hand out the compressed bytes without compressing per request.
function precompress() {
  let outDir = 'dist'
  return {
    name: 'ravik-precompress',
    apply: 'build' as const,
    configResolved(cfg: { build: { outDir: string } }) {
      outDir = cfg.build.outDir
    },
    closeBundle() {
      const walk = (dir: string) => {
        for (const name of readdirSync(dir)) {
          const p = join(dir, name)
          if (statSync(p).isDirectory()) walk(p)
          else if (/\.(html|js|css|svg|json|txt)$/.test(name)) {
            const raw = readFileSync(p)
            const gz = gzipSync(raw, { level: constants.Z_BEST_COMPRESSION })
            if (gz.length < raw.length) writeFileSync(p + '.gz', gz)
          }
        }
      }
      walk(outDir)
    },
  }
}

export default defineConfig({
  base: './',
  plugins: [
    vue(),
    Components({ resolvers: [ElementPlusResolver({ importStyle: 'css' })], dts: false }),
    precompress(),
  ],
  build: {
    outDir: process.env.RAVIK_WEB_OUT || 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 1500,
    reportCompressedSize: false,
  },
  server: {
    proxy: {
      '/api': 'http://127.0.0.1:38734',
      '/health': 'http://127.0.0.1:38734',
      '/ws': { target: 'ws://127.0.0.1:38734', ws: true },
    },
  },
})
