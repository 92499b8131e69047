// Hands a generated file to the web view as a download; the desktop shell saves downloads in the
// user's Downloads folder under the suggested name.

/** Starts the download of `text` as a file called `name` with media type `type`. */
export function downloadFile(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  // Revoking at once can cancel the download in some engines before it has read the blob.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
