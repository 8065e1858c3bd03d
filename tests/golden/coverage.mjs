// The golden net's reach: every command of the command table (src/app/commands.cpp) and every
// operation of the router (src/app/core_api_router.cpp) must be sent by some corpus line, as a
// command or as an app_request operation. The names come from the sources themselves, so a
// command added there without a corpus line fails here, before any server starts.
//
//   node golden/coverage.mjs        (from tests/; run.mjs runs the same check first)
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.join(here, "..", "..", "src", "app");
const corpusDir = path.join(here, "corpus");

// Names the corpus need not send, each with the reason. Every platform command is sent today:
// their fixed answers cost nothing and still catch a changed sentence.
export const exempt = {
  commands: {},
  operations: {},
};

// The text between `open` and the bracket that closes it.
function block(text, open, file) {
  const start = text.indexOf(open);
  if (start < 0) throw new Error(`${file}: no "${open}"`);
  let depth = 0;
  for (let i = start + open.length - 1; i < text.length; i += 1) {
    if (text[i] === "{") depth += 1;
    else if (text[i] === "}" && --depth === 0) return text.slice(start + open.length, i);
  }
  throw new Error(`${file}: "${open}" is not closed`);
}

// The command table's names. Each entry names one body (b::...), so a form of entry the
// pattern does not know shows as a count that differs.
export async function tableCommands() {
  const file = path.join(sourceDir, "commands.cpp");
  const table = block(await readFile(file, "utf8"), "std::vector<Command> commands{", file);
  const names = [...table.matchAll(/(?:\b(?:quick|job|task)\(|\bCommand\{)\s*"([a-z_]+)"/g)].map((m) => m[1]);
  const bodies = [...table.matchAll(/\bb::\w+/g)].length;
  if (names.length !== bodies) throw new Error(`${file}: ${names.length} command names but ${bodies} bodies`);
  return names;
}

// The router's operation names; the array's declared size must match what was read.
export async function routerOperations() {
  const file = path.join(sourceDir, "core_api_router.cpp");
  const text = await readFile(file, "utf8");
  const declared = text.match(/std::array<Entry,\s*(\d+)>\s*kOperations\{\{([\s\S]*?)\}\};/);
  if (!declared) throw new Error(`${file}: no kOperations table`);
  const names = [...declared[2].matchAll(/\{\s*"([a-z_]+)"\s*,/g)].map((m) => m[1]);
  if (names.length !== Number(declared[1]))
    throw new Error(`${file}: ${names.length} operations read but the table holds ${declared[1]}`);
  return names;
}

// What the corpus files send: command names of "cmd" and "raw" lines, and the operations of
// app_request.
export async function corpusNames(names) {
  const files = names
    ? names.map((name) => name + ".jsonl")
    : (await readdir(corpusDir)).filter((file) => file.endsWith(".jsonl")).sort();
  const commands = new Set();
  const operations = new Set();
  for (const file of files) {
    const text = await readFile(path.join(corpusDir, file), "utf8");
    text.split("\n").forEach((line, index) => {
      if (!line.trim() || line.trimStart().startsWith("//")) return;
      let step;
      try {
        step = JSON.parse(line);
      } catch (error) {
        throw new Error(`${file}:${index + 1}: ${error.message}`);
      }
      let request = step;
      if (step.raw !== undefined) {
        // A raw line may be no valid object (repeated members, odd shapes): the names it sends.
        for (const found of step.raw.matchAll(/"cmd"\s*:\s*"([^"]*)"/g)) commands.add(found[1]);
        try {
          request = JSON.parse(`{${step.raw}}`);
        } catch {
          return;
        }
      }
      if (typeof request.cmd !== "string") return;
      commands.add(request.cmd);
      if (request.cmd === "app_request" && typeof request.args?.operation === "string")
        operations.add(request.args.operation);
    });
  }
  return { commands, operations };
}

// The lines naming each command and operation no corpus line sends; empty when all are.
export async function missing(names) {
  const sent = await corpusNames(names);
  const lines = [];
  const check = (kind, all, seen, exemptions) => {
    for (const name of Object.keys(exemptions))
      if (!all.includes(name)) lines.push(`golden coverage: the exemption of ${kind} ${name} names nothing of the table`);
    for (const name of all)
      if (!seen.has(name) && !(name in exemptions)) lines.push(`golden coverage: no corpus line sends the ${kind} ${name}`);
  };
  const commands = await tableCommands();
  const operations = await routerOperations();
  check("command", commands, sent.commands, exempt.commands);
  check("router operation", operations, sent.operations, exempt.operations);
  return { lines, commands, operations, sent };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const { lines, commands, operations, sent } = await missing();
  const covered = (all, seen) => all.filter((name) => seen.has(name)).length;
  for (const line of lines) console.error(line);
  console.log(
    `golden coverage: ${covered(commands, sent.commands)}/${commands.length} commands, ` +
      `${covered(operations, sent.operations)}/${operations.length} router operations`,
  );
  process.exitCode = lines.length ? 1 : 0;
}
