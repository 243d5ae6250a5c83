// The file-type pictures: a sheet of paper in the type's colour with a short
// label. The labels are drawn as strokes, not as text, so that the list's
// rows lay out no text in their pictures and the page looks up no bold face
// for them before its first drawing.
export const fileIconColors: Record<string, string> = {
  image: '#9c6ade', text: '#8a8f99', pdf: '#e05d44', sheet: '#2e9b5f', word: '#3a78d8',
  video: '#e07b39', audio: '#d0488f', archive: '#a07a4a', other: '#a8abb2',
}
const labels: Record<string, string> = {
  image: 'IMG', text: 'TXT', pdf: 'PDF', sheet: 'XLS', word: 'DOC', video: 'VID', audio: 'AUD', archive: 'ZIP', other: '',
}

// Each letter in a box 3 wide and 4.5 high, its top left corner at 0,0.
const letters: Record<string, string> = {
  A: 'M0 4.5L1.5 0L3 4.5M0.6 3H2.4',
  C: 'M3 0H0V4.5H3',
  D: 'M0 0V4.5H2L3 3.5V1L2 0Z',
  F: 'M3 0H0V4.5M0 2.2H2.2',
  G: 'M3 0H0V4.5H3V2.2H1.6',
  I: 'M1.5 0V4.5M0.5 0H2.5M0.5 4.5H2.5',
  L: 'M0 0V4.5H3',
  M: 'M0 4.5V0L1.5 2.5L3 0V4.5',
  O: 'M0 0H3V4.5H0Z',
  P: 'M0 4.5V0H3V2.2H0',
  S: 'M3 0H0V2.2H3V4.5H0',
  T: 'M0 0H3M1.5 0V4.5',
  U: 'M0 0V4.5H3V0',
  V: 'M0 0L1.5 4.5L3 0',
  X: 'M0 0L3 4.5M3 0L0 4.5',
  Z: 'M0 0H3L0 4.5H3',
}

// A letter's strokes moved to x, y (absolute commands only).
function moved(d: string, x: number, y: number): string {
  let cmd = ''
  let axis = 0
  return d.replace(/[MLHVZ]|-?\d*\.?\d+/g, (t) => {
    if (/[A-Z]/.test(t)) {
      cmd = t
      axis = 0
      return t
    }
    const n = Number(t)
    const onX = cmd === 'H' || (cmd !== 'V' && axis++ % 2 === 0)
    return String(+(n + (onX ? x : y)).toFixed(2)) + ' '
  })
}

// The label's strokes, centred under the fold of a 24 by 24 picture.
export function labelPath(kind: string): string {
  const text = labels[kind] ?? ''
  const width = text.length * 4 - 1
  return [...text].map((c, i) => moved(letters[c] ?? '', 12 - width / 2 + i * 4, 13.5)).join('')
}
