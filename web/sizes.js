// Sizes in decimal units (1 kB = 1000 bytes), as the NAS's file manager and
// most disk tools show them: three figures at most, "12.3 GB", "166 MB".
const UNITS = ['B', 'kB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes) {
  let n = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  // 999.6 MB shows as 1 GB, not as "1000 MB".
  while (unit < UNITS.length - 1 && n >= 999.5) {
    n /= 1000;
    unit += 1;
  }
  const shown = unit > 0 && n < 99.95 ? Math.round(n * 10) / 10 : Math.round(n);
  return `${shown} ${UNITS[unit]}`;
}

// A byte count the app gave, or undefined when it gave none.
export function bytesOf(value) {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : undefined;
}
