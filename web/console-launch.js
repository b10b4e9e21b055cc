// The containers page's way into a console: a "Console" button on the card
// of a running container, opening the console page in a tab of its own.
export function consoleUrl(name) {
  return `console.html?name=${encodeURIComponent(name)}`;
}

// Adds the button to cardElement when running, removes it otherwise;
// calling it again on every render is harmless.
export function addConsoleButton(cardElement, name, running) {
  let button = cardElement.querySelector('button.console-open');
  if (!running) {
    if (button) button.remove();
    return;
  }
  if (button) return;
  button = document.createElement('button');
  button.type = 'button';
  button.className = 'console-open quiet';
  button.textContent = 'Console';
  button.title = `A root shell in ${name}, in a new tab`;
  button.addEventListener('click', () => window.open(consoleUrl(name), '_blank', 'noopener'));
  const actions = cardElement.querySelector('.actions') || cardElement;
  actions.appendChild(button);
}
