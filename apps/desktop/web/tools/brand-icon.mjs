// Draws the brand mark: a 512 × 512 RGBA PNG of a white clipboard on a blue rounded square with a
// transparent surround. Every pixel is computed here (anti-aliased from signed distances), so the
// image is our own and the same on every build. Run directly to write the file:
//   node tools/brand-icon.mjs out.png
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';

const SIZE = 512;

// Signed distance from (x, y) to a rounded rectangle: negative inside.
function roundedRect(x, y, left, top, right, bottom, radius) {
  const cx = (left + right) / 2;
  const cy = (top + bottom) / 2;
  const qx = Math.abs(x - cx) - ((right - left) / 2 - radius);
  const qy = Math.abs(y - cy) - ((bottom - top) / 2 - radius);
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - radius;
}

const coverage = (distance) => Math.min(1, Math.max(0, 0.5 - distance));

// Paints `color` over the pixel with the given coverage (straight alpha, source-over).
function blend(pixel, [r, g, b, a], amount) {
  const sa = (a / 255) * amount;
  if (sa <= 0) return;
  const da = pixel[3] / 255;
  const oa = sa + da * (1 - sa);
  const mix = (s, d) => (s * sa + d * da * (1 - sa)) / oa;
  pixel[0] = mix(r, pixel[0]);
  pixel[1] = mix(g, pixel[1]);
  pixel[2] = mix(b, pixel[2]);
  pixel[3] = oa * 255;
}

const mixColor = (from, to, t) => from.map((value, i) => value + (to[i] - value) * t);

export function drawBrandIcon() {
  const png = new PNG({ width: SIZE, height: SIZE, colorType: 6, inputHasAlpha: true });
  const top = [86, 163, 250, 255];
  const bottom = [34, 116, 216, 255];
  const white = [255, 255, 255, 255];
  const ink = [45, 132, 244, 255];
  const clipInk = [199, 222, 250, 255];
  const pixel = [0, 0, 0, 0];
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      pixel.fill(0);
      const px = x + 0.5;
      const py = y + 0.5;
      // The tile, with a top-to-bottom gradient.
      blend(pixel, mixColor(top, bottom, py / SIZE), coverage(roundedRect(px, py, 32, 32, 480, 480, 112)));
      // The clipboard's board.
      blend(pixel, white, coverage(roundedRect(px, py, 146, 128, 366, 414, 30)));
      // Its clip: a pale ring around a white tab, sitting on the board's top edge.
      blend(pixel, clipInk, coverage(roundedRect(px, py, 196, 96, 316, 168, 24)));
      blend(pixel, white, coverage(roundedRect(px, py, 210, 110, 302, 154, 14)));
      // Three lines of text, the last one shorter.
      for (const [lineTop, lineRight] of [[214, 318], [262, 318], [310, 270]]) {
        blend(pixel, ink, coverage(roundedRect(px, py, 194, lineTop, lineRight, lineTop + 18, 9)));
      }
      const offset = (y * SIZE + x) * 4;
      for (let i = 0; i < 4; i++) png.data[offset + i] = Math.round(pixel[i]);
    }
  }
  return PNG.sync.write(png, { colorType: 6, deflateLevel: 9 });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node tools/brand-icon.mjs OUT.png');
    process.exit(2);
  }
  writeFileSync(out, drawBrandIcon());
}
