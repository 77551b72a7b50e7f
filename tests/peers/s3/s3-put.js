// Puts one object into a local test S3 service, signed with aws4 (test-only seeding: the
// server under test does not upload). Usage: node s3-put.js <order.json>
// order: {port, https, ca, host, bucket, key, body, meta: {name: value}}
'use strict';
const fs = require('fs');
const path = require('path');
const aws4 = require(path.join(__dirname, '..', 'node_modules', 'aws4'));

const order = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const mod = order.https ? require('https') : require('http');
const headers = { 'Content-Type': 'text/plain' };
for (const [k, v] of Object.entries(order.meta || {})) headers['x-amz-meta-' + k] = v;
const encKey = order.key.split('/').map(encodeURIComponent).join('/');
const opts = {
  host: order.host,
  port: order.port,
  method: 'PUT',
  path: '/' + order.bucket + '/' + encKey,
  service: 's3',
  region: 'us-east-1',
  headers,
  body: order.body,
};
aws4.sign(opts, { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' });
opts.hostname = '127.0.0.1';
if (order.https) opts.ca = fs.readFileSync(order.ca);
opts.servername = 'localhost';
const req = mod.request(opts, res => {
  res.resume();
  res.on('end', () => process.exit(res.statusCode >= 200 && res.statusCode < 300 ? 0 : 1));
});
req.on('error', e => {
  console.error(e.message);
  process.exit(2);
});
req.setTimeout(10000, () => req.destroy(new Error('timeout')));
req.end(order.body);
