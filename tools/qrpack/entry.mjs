// The sign-in page's QR drawing: the one function the page imports from vendor/qr-encoder.mjs.
// tools/qrpack/pack.mjs packs this file and the QR-code generator it imports into that module.
import qrcode from "qrcode-generator";

// The canvas is 256 pixels square with a quiet zone of at least four modules around the code.
const SIZE = 256;
const QUIET = 4;

// Every character goes in as UTF-8 (the generator's default keeps only the low byte).
qrcode.stringToBytes = qrcode.stringToBytesFuncs["UTF-8"];

// Draws text on canvas as a QR code with error correction level M: black modules on white, each
// module a whole number of pixels so that the code stays sharp when shown smaller, centred on
// the 256 by 256 canvas. Answers true when drawn; false (the canvas untouched) when the text is
// empty or too long for a QR code, or the canvas has no 2D context.
export function renderLoginQr(canvas, text) {
  if (typeof text !== "string" || text === "" || !canvas || typeof canvas.getContext !== "function") {
    return false;
  }
  let code;
  try {
    code = qrcode(0, "M");
    code.addData(text, "Byte");
    code.make();
  } catch {
    return false;
  }
  const count = code.getModuleCount();
  const scale = Math.floor(SIZE / (count + 2 * QUIET));
  if (scale < 1) return false;
  const context = canvas.getContext("2d");
  if (!context) return false;
  canvas.width = SIZE;
  canvas.height = SIZE;
  context.imageSmoothingEnabled = false;
  context.fillStyle = "#ffffff";
  context.fillRect(0, 0, SIZE, SIZE);
  context.fillStyle = "#000000";
  const offset = Math.floor((SIZE - count * scale) / 2);
  for (let row = 0; row < count; row += 1) {
    for (let col = 0; col < count; col += 1) {
      if (code.isDark(row, col)) context.fillRect(offset + col * scale, offset + row * scale, scale, scale);
    }
  }
  return true;
}
