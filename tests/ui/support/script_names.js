// Identifiers a page script uses as names (not as property names or object keys), and the
// names it declares at its top level: enough of a tokenizer for the page scripts.
"use strict";
function scriptNames(source) {
  const used = new Set();
  const declared = [...source.matchAll(/^(?:async function|function|const|let|class)\s+([A-Za-z_$][\w$]*)/gm)].map((m) => m[1]);
  let i = 0;
  let previous = ""; // the last significant token
  const stack = []; // "{" of template expressions
  const regexMayFollow = () => previous === "" || /^[(,=:[!&|?{};+\-*%<>~^]$/.test(previous) || ["return", "typeof", "case", "=>"].includes(previous);
  function template() {
    // i is just after a backtick or a closing brace of an expression
    for (;;) {
      const c = source[i];
      if (c === undefined) return;
      if (c === "\\") { i += 2; continue; }
      if (c === "`") { i += 1; previous = "str"; return; }
      if (c === "$" && source[i + 1] === "{") { i += 2; stack.push("tpl"); previous = "{"; return; }
      i += 1;
    }
  }
  while (i < source.length) {
    const c = source[i];
    if (/\s/.test(c)) { i += 1; continue; }
    if (c === "/" && source[i + 1] === "/") { i = source.indexOf("\n", i); if (i < 0) break; continue; }
    if (c === "/" && source[i + 1] === "*") { i = source.indexOf("*/", i) + 2; continue; }
    if (c === '"' || c === "'") {
      i += 1;
      while (i < source.length && source[i] !== c) i += source[i] === "\\" ? 2 : 1;
      i += 1; previous = "str"; continue;
    }
    if (c === "`") { i += 1; template(); continue; }
    if (c === "/" && regexMayFollow()) {
      i += 1; let cls = false;
      while (i < source.length && (cls || source[i] !== "/")) { if (source[i] === "\\") i += 1; else if (source[i] === "[") cls = true; else if (source[i] === "]") cls = false; i += 1; }
      i += 1; while (/[a-z]/.test(source[i] || "")) i += 1;
      previous = "re"; continue;
    }
    const word = /^[A-Za-z_$][\w$]*/.exec(source.slice(i, i + 200));
    if (word) {
      const name = word[0];
      const before = source.slice(0, i).replace(/\s+$/, "");
      const member = before.endsWith(".") && !before.endsWith("...");
      const after = source.slice(i + name.length).match(/^\s*(\S)(\S)?/);
      const key = after && after[1] === ":" && (previous === "{" || previous === ",");
      if (!member && !key) used.add(name);
      i += name.length; previous = name; continue;
    }
    if (c === "{") stack.push("block");
    if (c === "}") { const top = stack.pop(); if (top === "tpl") { i += 1; template(); continue; } }
    if (c === "=" && source[i + 1] === ">") { i += 2; previous = "=>"; continue; }
    previous = c; i += 1;
  }
  return { declared, used };
}
module.exports = { scriptNames };
