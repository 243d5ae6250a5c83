// Work that can wait until the page's first frame with content is on the
// screen. Run before, between that frame's commit and its showing, it shares
// the machine with the drawing of the frame and shows it later.
let painted = false
const waiting: Array<() => void> = []
try {
  new PerformanceObserver((list, observer) => {
    if (!list.getEntriesByName('first-contentful-paint').length) return
    observer.disconnect()
    painted = true
    for (const fn of waiting.splice(0)) setTimeout(fn)
  }).observe({ type: 'paint', buffered: true })
} catch {
  painted = true
}

// Runs fn once the first frame is shown, or after `longest` ms at the latest
// (a hidden tab draws no frames).
export function afterFirstPaint(fn: () => void, longest = 500) {
  if (painted) {
    setTimeout(fn)
    return
  }
  let done = false
  const once = () => {
    if (done) return
    done = true
    fn()
  }
  waiting.push(once)
  setTimeout(once, longest)
}
