// Runs the reference hub's own test-tone writer (sinePcm and playTestTone,
// read from the hub's source) against a real engine, with the hub's engine
// helpers reduced to what the writer needs. Prints the writer's answer as
// one line of JSON.
//
//   node hub_tone.js HUB_INDEX_JS ENGINE SECONDS [FREQUENCY]
'use strict';
const fs = require('fs');
const { spawn } = require('child_process');

const [hubSource, engineBin, secondsArg, frequencyArg] = process.argv.slice(2);
const source = fs.readFileSync(hubSource, 'utf8');

// The text of a top-level function, from its declaration to its closing brace.
function functionText(declaration) {
  const start = source.indexOf(declaration);
  if (start < 0) throw new Error(`${declaration} not found in ${hubSource}`);
  let depth = 0;
  for (let i = source.indexOf('{', start); i < source.length; i++) {
    if (source[i] === '{') depth++;
    else if (source[i] === '}' && --depth === 0) return source.slice(start, i + 1);
  }
  throw new Error(`${declaration} has no end`);
}

const VIRTUAL_MIC_UID = 'com.orvaneworks.virtualmic';
function startEngine(args) {
  return { child: spawn(engineBin, args, { stdio: ['pipe', 'ignore', 'pipe'] }) };
}
function waitForReady(child, command) {
  return new Promise((resolve) => {
    let text = '';
    child.stderr.on('data', (d) => {
      text += d;
      if (text.includes(`READY ${command}`)) resolve(null);
    });
    child.on('close', () => resolve(`${command} ended before it was ready: ${text}`));
  });
}
function describeFailure(command, code, signal) {
  return `${command} ended with ${code === null ? signal : code}`;
}

// eslint-disable-next-line no-eval
eval(`${functionText('function sinePcm(')}\n${functionText('async function playTestTone(')}\nglobalThis.tone = playTestTone;`);
globalThis.tone(Number(secondsArg), Number(frequencyArg || 440)).then((answer) => {
  process.stdout.write(`${JSON.stringify(answer)}\n`);
});
