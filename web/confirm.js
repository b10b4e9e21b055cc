// The page's one question dialog, for actions that lose something.
const $ = (id) => document.getElementById(id);

// Resolves with { yes, option } when the dialog closes.
export function confirmDialog({ title, text, yes, no, option }) {
  const dialog = $('confirm-dialog');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-yes').textContent = yes;
  $('confirm-no').textContent = no;
  const box = $('confirm-option');
  $('confirm-option-label').hidden = !option;
  box.checked = option ? Boolean(option.checked) : false;
  $('confirm-option-text').textContent = option ? option.text : '';
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      resolve({ yes: dialog.returnValue === 'yes', option: box.checked });
    }, { once: true });
    dialog.showModal();
    $('confirm-no').focus();
  });
}
