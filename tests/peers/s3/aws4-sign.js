// Signs each request of a JSON table with the independent aws4 signer and prints one
// Authorization value per line. Test-only: it reads a local file and writes to stdout.
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const aws4 = require(path.join(__dirname, '..', 'node_modules', 'aws4'));

const table = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
for (const r of table) {
  const headers = {};
  for (const [k, v] of r.headers) headers[k] = v;
  // A row with a body: the payload hash is this signer's own digest of it.
  if (r.body !== undefined) headers['X-Amz-Content-Sha256'] = crypto.createHash('sha256').update(r.body, 'utf8').digest('hex');
  const req = {
    method: r.method,
    host: r.host,
    path: r.target,
    service: 's3',
    region: r.region,
    headers,
    extraHeadersToInclude: { range: true },
  };
  const creds = { accessKeyId: r.access, secretAccessKey: r.secret };
  if (r.token) creds.sessionToken = r.token;
  aws4.sign(req, creds);
  process.stdout.write(req.headers.Authorization + '\n');
}
