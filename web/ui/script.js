// Adds a classic script to the page (PDF.js ships as one).
export function addScript(src, onload, onerror) {
  const script = document.createElement('script');
  script.src = src;
  script.onload = onload;
  script.onerror = onerror;
  document.head.appendChild(script);
}
