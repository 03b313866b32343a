// A PNG picture of text made for tests with ImageMagick: black DejaVu Sans on white, one line per "\n" of `text`;
// an empty text gives a blank white picture.
import { execFileSync } from 'node:child_process';

export function text_png(text, { pointsize = 40 } = {}) {
  const picture =
    text === ''
      ? ['-size', '200x80', 'xc:white']
      : ['-background', 'white', '-fill', 'black', '-font', 'DejaVu-Sans', '-pointsize', String(pointsize), `label:${text}`];
  return execFileSync('convert', [...picture, 'png:-']);
}
