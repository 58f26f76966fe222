// Pictures from outside come through the core and are shown from addresses of the page; one that
// cannot be had is the placeholder (or what its view draws instead), and a later picture of the
// same element wins over an earlier answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { flush, makePage, makeShell, pictureOrigin } from './session-harness.mjs';

// The core's answer: where the page takes the fetched picture.
const handedOver = (url) => ({ contentType: 'image/png', url: `/picture/${encodeURIComponent(url)}` });

test('outside pictures are asked of the core once, local ones are shown as they are, a failure is the placeholder', async () => {
  let slow = null;
  const shell = makeShell({
    bridge_picture: ({ url }) => {
      if (url.includes('missing')) throw new Error('picture fetch failed: HTTP 404');
      if (url.includes('slow')) return new Promise((resolve) => { slow = () => resolve(handedOver(url)); });
      return handedOver(url);
    },
  });
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'bridge/bridge', 'frame/pictures'], shell, before: pictureOrigin() });
  const Q = page.get('QuorPictures');
  const doc = page.document;
  const img = () => doc.body.appendChild(doc.createElement('img'));

  const a = img();
  const b = img();
  assert.equal(await Q.show(a, 'https://pictures.example/app/image/1/256'), true);
  assert.equal(await Q.show(b, 'https://pictures.example/app/image/1/256'), true);
  assert.match(a.getAttribute('src'), /^blob:/);
  assert.equal(b.getAttribute('src'), a.getAttribute('src'));
  assert.deepEqual(shell.commands('bridge_picture').map((c) => c.args.url), ['https://pictures.example/app/image/1/256']);

  const local = img();
  assert.equal(await Q.show(local, 'data:image/gif;base64,R0lGODlhAQABAAAAACw='), true);
  assert.equal(local.getAttribute('src'), 'data:image/gif;base64,R0lGODlhAQABAAAAACw=');
  assert.equal(shell.commands('bridge_picture').length, 1);

  // A picture the core fetched but no longer holds (the page came for it too late) is missing too.
  for (const address of ['https://grid.example/missing.jpg', 'https://grid.example/gone.jpg', '']) {
    const gone = img();
    assert.equal(await Q.show(gone, address), false);
    assert.equal(gone.getAttribute('src'), Q.PLACEHOLDER, address);
    assert.ok(gone.classList.contains('picture--missing'));
    assert.equal(gone.title, 'Picture unavailable');
  }
  // A picture that arrives but does not decode is missing too; a view may draw its own instead.
  a.dispatchEvent(new page.window.Event('error'));
  assert.equal(a.getAttribute('src'), Q.PLACEHOLDER);
  const own = img();
  let instead = 0;
  await Q.show(own, 'https://grid.example/missing-too.jpg', { onMissing: () => { instead += 1; } });
  assert.equal(instead, 1);
  assert.equal(own.hasAttribute('src'), false);

  // The element shows what it was last given, whatever answers later.
  const late = img();
  const first = Q.show(late, 'https://pictures.example/slow.jpg');
  await Q.show(late, 'data:image/gif;base64,R0lGODlhAQABAAAAACw=');
  slow();
  assert.equal(await first, false);
  await flush();
  assert.equal(late.getAttribute('src'), 'data:image/gif;base64,R0lGODlhAQABAAAAACw=');

  // Markup names its pictures in data-picture-src; fill shows them.
  const box = doc.body.appendChild(doc.createElement('div'));
  box.innerHTML = '<img data-picture-src="https://pictures.example/app/image/1/256" alt="">';
  Q.fill(box);
  await flush();
  assert.equal(box.querySelector('img').hasAttribute('data-picture-src'), false);
  assert.match(box.querySelector('img').getAttribute('src'), /^blob:/);
});

test('the pictures remembered hold a bounded number of bytes: past it the oldest is asked again', async () => {
  const shell = makeShell({ bridge_picture: ({ url }) => handedOver(url) });
  const page = makePage({
    scripts: ['frame/utils', 'frame/state', 'bridge/bridge', 'frame/pictures'], shell, before: pictureOrigin(() => 8 * 1024 * 1024),
  });
  const Q = page.get('QuorPictures');
  const img = () => page.document.body.appendChild(page.document.createElement('img'));
  const address = (i) => `https://pictures.example/big/${i}.png`;
  for (let i = 0; i < 9; i += 1) assert.equal(await Q.show(img(), address(i)), true);
  assert.equal(shell.commands('bridge_picture').length, 9);
  assert.equal(await Q.show(img(), address(8)), true, 'the newest is remembered');
  assert.equal(shell.commands('bridge_picture').length, 9);
  assert.equal(await Q.show(img(), address(0)), true, 'the oldest was let go and comes again');
  assert.equal(shell.commands('bridge_picture').length, 10);
});
