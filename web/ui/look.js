// The page's look on its root element: light or dark colours and the text size the stylesheet
// scales by.
export function paintLook({ dark, scale }) {
  const root = document.documentElement;
  root.setAttribute('data-theme', dark ? 'dark' : 'light');
  root.classList.toggle('scale-sm', scale === 0.92);
  root.classList.toggle('scale-lg', scale === 1.08);
}
