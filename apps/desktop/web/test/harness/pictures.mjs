// Pictures for the harness's image items, as PNG byte values.
import { PNG } from 'pngjs';

/** A picture of diagonal colour bands under a white grid of 64-pixel cells, so a zoom shows. */
export function pictureBytes(width, height) {
  const png = new PNG({ width, height });
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      const band = Math.floor(((x + y) / (width + height)) * 6);
      const line = x % 64 < 2 || y % 64 < 2;
      png.data[at] = line ? 250 : 70 + band * 28;
      png.data[at + 1] = line ? 250 : 130 + Math.round((y / height) * 90);
      png.data[at + 2] = line ? 252 : 235 - band * 22;
      png.data[at + 3] = 255;
    }
  }
  return [...PNG.sync.write(png)];
}
