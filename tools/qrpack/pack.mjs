#!/usr/bin/env node
// Packs the sign-in page's QR encoder into one ES module, app/frontend/vendor/qr-encoder.mjs,
// from our entry source (tools/qrpack/entry.mjs) and the MIT-licensed QR-code generator that
// Debian's node-qrcode-generator package installs, and writes the provenance record beside it
// (vendor/qr-encoder.manifest.json): the inputs and the packed file with their SHA-256.
//
//   pack.mjs            packs and writes both files
//   pack.mjs --check    writes nothing; fails unless the record's digests match the packed
//                       file, the entry source and the installed generator, and packing the
//                       inputs again gives the packed file byte for byte
//
// The generator's text goes in unchanged inside a function scope, so its digest in the record
// is the digest of the text in the module too.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const vendor = resolve(root, "app/frontend/vendor");

export const PACKER = { name: "quilo-qrpack", version: "1.0.0" };
export const PACKAGE = { name: "quilo-login-qr", version: "1.0.0" };
export const GENERATOR = {
  name: "qrcode-generator",
  debianPackage: "node-qrcode-generator",
  path: "/usr/share/nodejs/qrcode-generator/qrcode.js",
  packageJson: "/usr/share/nodejs/qrcode-generator/package.json",
};
const ENTRY = resolve(here, "entry.mjs");
const ENCODER = resolve(vendor, "qr-encoder.mjs");
const MANIFEST = resolve(vendor, "qr-encoder.manifest.json");
const IMPORT_LINE = 'import qrcode from "qrcode-generator";\n';

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const repoPath = (path) => relative(root, path);

// The packed module's text from the two sources.
export function packText(entry, generator, generatorVersion) {
  if (!entry.includes(IMPORT_LINE)) throw new Error(`the entry source lacks the line ${IMPORT_LINE.trim()}`);
  return [
    "// Packed by tools/qrpack/pack.mjs from tools/qrpack/entry.mjs and the QR-code generator",
    `// ${GENERATOR.name} ${generatorVersion} (MIT licence, Copyright (c) 2009 Kazuhiko Arase; ${GENERATOR.path}`,
    `// of Debian's ${GENERATOR.debianPackage}). Do not edit: change the entry source and pack again.`,
    "// Its provenance is in qr-encoder.manifest.json.",
    "const qrcode = (function () {",
    generator.endsWith("\n") ? generator : `${generator}\n`,
    "return qrcode;",
    "})();",
    "",
    entry.replace(IMPORT_LINE, ""),
  ].join("\n");
}

function debianVersion() {
  try {
    return execFileSync("dpkg-query", ["-W", "-f", "${Version}", GENERATOR.debianPackage], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

function readInputs() {
  if (!existsSync(GENERATOR.path)) {
    throw new Error(`${GENERATOR.path} is missing: install Debian's ${GENERATOR.debianPackage} (scripts/deps)`);
  }
  const generator = readFileSync(GENERATOR.path);
  const version = JSON.parse(readFileSync(GENERATOR.packageJson, "utf8")).version;
  return { entry: readFileSync(ENTRY), generator, version, debian: debianVersion() };
}

export function manifestFor(inputs, encoderBytes) {
  return {
    schema: "quilo-offline-login-qr-v1",
    package: PACKAGE,
    bundler: PACKER,
    dependencies: [
      {
        name: GENERATOR.name,
        version: inputs.version,
        license: "MIT",
        source: { distribution: "debian", package: GENERATOR.debianPackage, version: inputs.debian },
      },
    ],
    license: "MIT",
    encoder: { path: "vendor/qr-encoder.mjs", sha256: sha256(encoderBytes) },
    entry: { path: repoPath(ENTRY), sha256: sha256(inputs.entry) },
    inputs: [
      { path: repoPath(ENTRY), sha256: sha256(inputs.entry) },
      { path: GENERATOR.path, sha256: sha256(inputs.generator) },
    ],
  };
}

function pack() {
  const inputs = readInputs();
  const text = packText(inputs.entry.toString("utf8"), inputs.generator.toString("utf8"), inputs.version);
  writeFileSync(ENCODER, text);
  writeFileSync(MANIFEST, `${JSON.stringify(manifestFor(inputs, Buffer.from(text)), null, 2)}\n`);
  console.log(`packed ${repoPath(ENCODER)} (${text.length} characters) and ${repoPath(MANIFEST)}`);
}

// The record's failures with the tree as it is; empty when everything matches.
export function checkProvenance() {
  const problems = [];
  const manifest = JSON.parse(readFileSync(MANIFEST, "utf8"));
  const encoder = readFileSync(ENCODER);
  if (manifest.schema !== "quilo-offline-login-qr-v1") problems.push(`schema ${manifest.schema}`);
  if (manifest.license !== "MIT") problems.push(`licence ${manifest.license}`);
  if (manifest.encoder?.sha256 !== sha256(encoder)) problems.push("the packed module's digest differs from the record");
  const entry = readFileSync(ENTRY);
  if (manifest.entry?.path !== repoPath(ENTRY) || manifest.entry?.sha256 !== sha256(entry)) {
    problems.push("the entry source's digest differs from the record");
  }
  for (const input of manifest.inputs ?? []) {
    const path = input.path.startsWith("/") ? input.path : resolve(root, input.path);
    if (!existsSync(path)) {
      problems.push(`input ${input.path} is missing${input.path === GENERATOR.path ? ` (install ${GENERATOR.debianPackage})` : ""}`);
    } else if (sha256(readFileSync(path)) !== input.sha256) {
      problems.push(`input ${input.path}'s digest differs from the record`);
    }
  }
  if (problems.length === 0) {
    const inputs = readInputs();
    const again = packText(inputs.entry.toString("utf8"), inputs.generator.toString("utf8"), inputs.version);
    if (again !== encoder.toString("utf8")) problems.push("packing the inputs again does not give the packed module");
    if (JSON.stringify(manifestFor(inputs, encoder)) !== JSON.stringify(manifest)) {
      problems.push("the record differs from the one the packer writes for these inputs");
    }
  }
  return problems;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    if (process.argv[2] === "--check") {
      const problems = checkProvenance();
      for (const p of problems) console.error(`qrpack: ${p}`);
      if (problems.length > 0) process.exit(1);
      console.log("qrpack: the QR encoder matches its provenance record");
    } else if (process.argv.length === 2) {
      pack();
    } else {
      console.error("usage: pack.mjs [--check]");
      process.exit(2);
    }
  } catch (err) {
    console.error(`qrpack: ${err.message}`);
    process.exit(1);
  }
}
