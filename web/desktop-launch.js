// The containers page's way into a desktop: a "Desktop" button on the card
// of a running container whose VNC remote access is on, opening the desktop
// page in a tab of its own.
export function desktopUrl(name) {
  return `desktop.html?name=${encodeURIComponent(name)}`;
}

// Adds the button to cardElement when offered, removes it otherwise;
// calling it again on every render is harmless.
export function addDesktopButton(cardElement, name, offered) {
  let button = cardElement.querySelector('button.desktop-open');
  if (!offered) {
    if (button) button.remove();
    return;
  }
  if (button) return;
  button = document.createElement('button');
  button.type = 'button';
  button.className = 'desktop-open';
  button.textContent = 'Desktop';
  button.title = `The desktop of ${name}, in a new tab`;
  button.addEventListener('click', () => window.open(desktopUrl(name), '_blank', 'noopener'));
  const actions = cardElement.querySelector('.actions') || cardElement;
  actions.appendChild(button);
}
