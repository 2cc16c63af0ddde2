// Checks the protocol library against Node's own Ed25519 (OpenSSL) and JSON:
// signatures our library makes over canonical texts verify in Node, and Node's
// key derivation and canonical text agree with ours; signatures Node makes
// verify with our library, and altered ones do not; our real-number form
// matches the ECMAScript one plus ".0" for integral values.
//
// Usage: node ed25519_interop.mjs PATH_TO_protocol_interop_tool

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';

const tool = process.argv[2];
assert.ok(tool, 'usage: node ed25519_interop.mjs PATH_TO_protocol_interop_tool');

function run(args, lines) {
    const result = spawnSync(tool, args, { input: lines.join('\n') + '\n', encoding: 'utf8' });
    assert.equal(result.status, 0, `${tool} ${args.join(' ')} failed: ${result.stderr}`);
    const output = result.stdout.split('\n');
    output.pop();
    assert.equal(output.length, lines.length);
    return output;
}

// Canonical JSON from JavaScript's own primitives: Array.prototype.sort orders
// keys by UTF-16 code units, JSON.stringify writes the escapes.
function canonical(value) {
    if (Array.isArray(value)) return '[' + value.map(canonical).join(',') + ']';
    if (value !== null && typeof value === 'object') {
        const keys = Object.keys(value).sort();
        return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(value[k])).join(',') + '}';
    }
    return JSON.stringify(value);
}

const rawPublicKey = (key) => Buffer.from(key.export({ format: 'jwk' }).x, 'base64url');
const publicKeyFromRaw = (raw) =>
    crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' });
const privateKeyFromSeed = (seed) =>
    crypto.createPrivateKey({
        key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]),
        format: 'der',
        type: 'pkcs8',
    });

const messages = [
    { type: 'connect', from: 'phone-1', to: 'host-1', data: {} },
    { type: 'offer', from: 'host-1', to: 'phone-1', data: { sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n' } },
    { data: { name: 'Zoë’s phone', cjk: '端末', emoji: '😀🏳️‍🌈', rtl: 'שלום' } },
    { controls: '\u0000\u0001\u0007\b\t\n\u000b\f\r\u001b\u001f\u007f "quoted" back\\slash /slash' },
    { '\ue000': 1, '😀': 2, '\uffff': 3, '\ud7ff': 4, z: 5, Z: 6, é: 7, '': 8, '10': 9, '9': 10, '1': 11 },
    { nested: [{ b: [{ d: 1, c: null }], a: true }, 'x', [], {}], n: -12345, f: 0.1, g: 1.5e-7, h: 1e21 },
    { astral: '\u{10FFFF}\u{1F600}\u{E0001}', bmpEnd: '\uFFFD\uFEFF' },
];
const seed = crypto.createHash('sha256').update('interop seed').digest();
const signed = run(['sign', seed.toString('hex')], messages.map((m) => JSON.stringify(m))).map((l) => JSON.parse(l));

// 1. Our signatures over our canonical texts verify in Node, with the public
//    key Node derives from the same seed.
const nodePrivate = privateKeyFromSeed(seed);
const nodePublic = crypto.createPublicKey(nodePrivate);
messages.forEach((message, i) => {
    const { payload, sig, publicKey } = signed[i];
    assert.equal(publicKey, rawPublicKey(nodePublic).toString('base64'), 'public key from seed');
    assert.equal(payload, canonical(message), `canonical text of message ${i}`);
    const bytes = Buffer.from(payload, 'utf8');
    assert.ok(crypto.verify(null, bytes, nodePublic, Buffer.from(sig, 'base64')), `Node verifies message ${i}`);
    // Ed25519 is deterministic: Node signs the same bytes to the same signature.
    assert.equal(crypto.sign(null, bytes, nodePrivate).toString('base64'), sig, `same signature ${i}`);
    assert.ok(!crypto.verify(null, Buffer.from(payload + ' ', 'utf8'), nodePublic, Buffer.from(sig, 'base64')));
});

// 2. Signatures Node makes verify with our library; altered ones do not.
const { publicKey: phonePublic, privateKey: phonePrivate } = crypto.generateKeyPairSync('ed25519');
const otherPublic = crypto.generateKeyPairSync('ed25519').publicKey;
const phoneKey = rawPublicKey(phonePublic).toString('base64');
const texts = [
    ...signed.map((s) => Buffer.from(s.payload, 'utf8')),
    Buffer.from('{ "type" : "connect" ,\n "data":{} }', 'utf8'),
    Buffer.from('ünïcødé 😀 \u0000\u0001\u001f text', 'utf8'),
    Buffer.alloc(0),
    Buffer.from([0xff, 0xfe, 0x80, 0xc0, 0x80]), // not UTF-8: verified as bytes
];
const requests = [];
const expected = [];
const request = (payload, publicKey, sig, valid) => {
    requests.push(JSON.stringify({ payloadBase64: payload.toString('base64'), publicKey, sig }));
    expected.push(String(valid));
};
for (const text of texts) {
    const sig = crypto.sign(null, text, phonePrivate);
    request(text, phoneKey, sig.toString('base64'), true);
    request(Buffer.concat([text, Buffer.from(' ')]), phoneKey, sig.toString('base64'), false);
    const flipped = Buffer.from(sig);
    flipped[63] ^= 0x40;
    request(text, phoneKey, flipped.toString('base64'), false);
    request(text, rawPublicKey(otherPublic).toString('base64'), sig.toString('base64'), false);
    request(text, phoneKey, sig.toString('base64url'), sig.toString('base64url') === sig.toString('base64'));
    request(text, rawPublicKey(phonePublic).subarray(0, 31).toString('base64'), sig.toString('base64'), false);
}
assert.deepEqual(run(['verify'], requests), expected, 'our verification of Node signatures');

// 3. Real numbers: the ECMAScript shortest form, with ".0" after an integral
//    value written without an exponent.
const doubles = [0, -0, 2, -2.5, 0.1, 0.1 + 0.2, 1e20, 1e21, 1.5e300, 1e-6, 1e-7, 5e-324, Number.MAX_VALUE,
    2 ** 53, 123456789012345680000, 1700000000.123];
const view = new DataView(new ArrayBuffer(8));
const random = crypto.randomBytes(8 * 4000);
for (let i = 0; i < 4000; ++i) {
    const value = random.readDoubleLE(i * 8);
    if (Number.isFinite(value)) doubles.push(value);
    doubles.push(random.readUInt32LE(i * 8) / 1000, random.readInt32LE(i * 8 + 4) * 2 ** (i % 40 - 20));
}
const bits = doubles.map((d) => {
    view.setFloat64(0, d);
    return view.getBigUint64(0).toString(16).padStart(16, '0');
});
const jsForm = (d) => {
    const text = Object.is(d, -0) ? '-0' : String(d);
    return /^-?\d+$/.test(text) ? text + '.0' : text;
};
assert.deepEqual(run(['real'], bits), doubles.map(jsForm), 'real number form');

console.log(`ok: ${messages.length} canonical texts signed, ${requests.length} Node signatures checked, ` +
    `${doubles.length} reals compared`);
