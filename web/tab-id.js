// The id a tab gives the console service for one of its pages: kept in the
// tab's session storage, so a reload is the same page again and another tab
// is a page of its own.
export function tabId(kind, name) {
  const key = `pellucor-${kind}:${name}`;
  let id = sessionStorage.getItem(key);
  if (!id || !/^[A-Za-z0-9_-]{8,64}$/.test(id)) {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    id = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    sessionStorage.setItem(key, id);
  }
  return id;
}
