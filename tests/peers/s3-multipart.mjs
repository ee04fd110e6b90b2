// The storage owner's side of a multipart upload, for end-to-end tests
// against an S3-style server: what the control plane does before and after
// an Agent uploads parts.
//
//   node s3-multipart.mjs start    --endpoint URL --ca FILE --bucket B --key K --count N
//       Creates the bucket when it is missing, starts a multipart upload and
//       prints {"upload_id": ..., "part_urls": [N presigned UploadPart URLs]}.
//   node s3-multipart.mjs complete --endpoint URL --ca FILE --bucket B --key K
//                                  --upload-id ID --parts JSON
//       Completes the upload from JSON [{"part_number": n, "etag": "..."}]
//       and prints nothing.
//   node s3-multipart.mjs get      --endpoint URL --ca FILE --bucket B --key K --out FILE
//       Writes the stored object to FILE.
//
// Any failure goes to standard error with exit status 1.
import { readFileSync, writeFileSync } from "node:fs";
import { Agent } from "node:https";
import { parseArgs } from "node:util";

import {
  CompleteMultipartUploadCommand,
  CreateBucketCommand,
  CreateMultipartUploadCommand,
  GetObjectCommand,
  HeadBucketCommand,
  S3Client,
  UploadPartCommand,
} from "@aws-sdk/client-s3";
import { getSignedUrl } from "@aws-sdk/s3-request-presigner";

const options = {
  endpoint: { type: "string" },
  ca: { type: "string" },
  bucket: { type: "string" },
  key: { type: "string" },
  count: { type: "string" },
  "upload-id": { type: "string" },
  parts: { type: "string" },
  out: { type: "string" },
};
let values = {};

function required(name) {
  if (values[name] === undefined) throw new Error(`--${name} is required`);
  return values[name];
}

function client() {
  return new S3Client({
    endpoint: required("endpoint"),
    region: "us-east-1",
    forcePathStyle: true,
    // The server's default account; it does not check signatures.
    credentials: { accessKeyId: "S3RVER", secretAccessKey: "S3RVER" },
    // Part URLs carry no checksum the uploader would have to send.
    requestChecksumCalculation: "WHEN_REQUIRED",
    responseChecksumValidation: "WHEN_REQUIRED",
    requestHandler: { httpsAgent: new Agent({ ca: readFileSync(required("ca")) }) },
  });
}

async function ensureBucket(s3, Bucket) {
  try {
    await s3.send(new HeadBucketCommand({ Bucket }));
  } catch (err) {
    if (err?.$metadata?.httpStatusCode !== 404) throw err;
    await s3.send(new CreateBucketCommand({ Bucket }));
  }
}

async function start(s3, Bucket, Key) {
  const count = Number(required("count"));
  if (!Number.isInteger(count) || count < 1 || count > 10000) {
    throw new Error(`--count must be 1 to 10000, not ${values.count}`);
  }
  await ensureBucket(s3, Bucket);
  const { UploadId } = await s3.send(new CreateMultipartUploadCommand({ Bucket, Key }));
  const partUrls = [];
  for (let PartNumber = 1; PartNumber <= count; ++PartNumber) {
    const command = new UploadPartCommand({ Bucket, Key, UploadId, PartNumber });
    partUrls.push(await getSignedUrl(s3, command, { expiresIn: 3600 }));
  }
  process.stdout.write(JSON.stringify({ upload_id: UploadId, part_urls: partUrls }) + "\n");
}

async function complete(s3, Bucket, Key) {
  const parts = JSON.parse(required("parts"));
  if (!Array.isArray(parts) || parts.length === 0) {
    throw new Error("--parts must be a non-empty list");
  }
  const Parts = parts.map((p) => ({ PartNumber: p.part_number, ETag: p.etag }));
  await s3.send(
    new CompleteMultipartUploadCommand({
      Bucket,
      Key,
      UploadId: required("upload-id"),
      MultipartUpload: { Parts },
    }),
  );
}

async function get(s3, Bucket, Key) {
  const answer = await s3.send(new GetObjectCommand({ Bucket, Key }));
  writeFileSync(required("out"), await answer.Body.transformToByteArray());
}

const modes = { start, complete, get };

try {
  const parsed = parseArgs({ allowPositionals: true, options });
  values = parsed.values;
  const positionals = parsed.positionals;
  const mode = modes[positionals[0]];
  if (positionals.length !== 1 || !mode) {
    throw new Error("the mode must be one of: start, complete, get");
  }
  const s3 = client();
  await mode(s3, required("bucket"), required("key"));
  s3.destroy();
} catch (err) {
  process.stderr.write(`s3-multipart: ${err?.name ?? "Error"}: ${err?.message ?? err}\n`);
  process.exit(1);
}
