// xterm.js writes its computed rules (theme colours, cell sizes) into
// <style> elements, which the page's Content-Security-Policy keeps from
// applying. The same rules go into a constructed style sheet instead:
// scripted CSSOM that the policy allows, holding only what the terminal
// itself wrote (the page shows no markup from anywhere else).
const sheet = new CSSStyleSheet();
const watched = new Set();

function rebuild() {
  sheet.replaceSync(Array.from(watched, (el) => el.textContent).join('\n'));
}

function watch(el) {
  if (watched.has(el)) return;
  watched.add(el);
  new MutationObserver(rebuild).observe(el, { childList: true, characterData: true, subtree: true });
  rebuild();
}

export function mirrorStyles() {
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  document.querySelectorAll('style').forEach(watch);
  new MutationObserver((records) => {
    for (const r of records) {
      r.addedNodes.forEach((n) => {
        if (n.nodeName === 'STYLE') watch(n);
        else if (n.querySelectorAll) n.querySelectorAll('style').forEach(watch);
      });
      r.removedNodes.forEach((n) => {
        if (watched.delete(n)) rebuild();
      });
    }
  }).observe(document.documentElement, { childList: true, subtree: true });
}
