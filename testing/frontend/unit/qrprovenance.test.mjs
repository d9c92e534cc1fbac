// The QR encoder's provenance check (tools/qrpack/pack.mjs --check): it passes the tree as
// committed and refuses a copy whose module, entry source or record was changed afterwards.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { appendFileSync, cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");

// A tree holding just what the check reads, with the same layout as the repository.
function copyTree(t) {
  const copy = mkdtempSync(join(tmpdir(), "quilo-qrpack-"));
  t.after(() => rmSync(copy, { recursive: true, force: true }));
  for (const part of ["tools/qrpack", "app/frontend/vendor"]) {
    mkdirSync(join(copy, part), { recursive: true });
    cpSync(join(root, part), join(copy, part), { recursive: true });
  }
  return copy;
}

const check = (tree) => spawnSync(process.execPath, [join(tree, "tools/qrpack/pack.mjs"), "--check"], { encoding: "utf8" });

test("the provenance check passes the committed encoder and refuses changed ones", (t) => {
  const intact = check(copyTree(t));
  assert.equal(intact.status, 0, intact.stderr);
  const cases = [
    ["app/frontend/vendor/qr-encoder.mjs", (p) => appendFileSync(p, "\n"), /packed module's digest/],
    ["tools/qrpack/entry.mjs", (p) => appendFileSync(p, "// changed\n"), /entry source's digest/],
    [
      "app/frontend/vendor/qr-encoder.manifest.json",
      (p) => {
        const record = JSON.parse(readFileSync(p, "utf8"));
        record.inputs[1].sha256 = "0".repeat(64);
        writeFileSync(p, JSON.stringify(record));
      },
      /qrcode\.js's digest differs/,
    ],
    [
      "app/frontend/vendor/qr-encoder.mjs",
      // A module edited by hand with the record updated to match: packing again tells.
      (p, tree) => {
        appendFileSync(p, "export const extra = 1;\n");
        const manifest = join(tree, "app/frontend/vendor/qr-encoder.manifest.json");
        const record = JSON.parse(readFileSync(manifest, "utf8"));
        record.encoder.sha256 = createHash("sha256").update(readFileSync(p)).digest("hex");
        writeFileSync(manifest, JSON.stringify(record));
      },
      /packing the inputs again/,
    ],
  ];
  for (const [file, spoil, message] of cases) {
    const tree = copyTree(t);
    spoil(join(tree, file), tree);
    const run = check(tree);
    assert.notEqual(run.status, 0, file);
    assert.match(run.stderr, message);
  }
});
