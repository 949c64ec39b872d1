// Validates rendered Kubernetes manifests (multi-document YAML files named on
// the command line) against the API schemas of the Kubernetes and Prometheus
// Operator models, then rejects every field that the schema does not define.
//
// The models' validators accept fields they do not know, as the API server
// does without strict field validation. To find those, each object is
// validated a second time through a proxy that records which fields the
// validator looks at: a schema property is always read, a free-form map
// (labels, data) is enumerated as a whole. A field of an object that was
// neither read nor enumerated is one the schema does not define.
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

async function modelFor(apiVersion, kind) {
  const module = apiVersion.startsWith("monitoring.coreos.com/")
    ? `@kubernetes-models/prometheus-operator/${apiVersion}`
    : `kubernetes-models/${apiVersion}`;
  let models;
  try {
    models = await import(module);
  } catch {
    return undefined;
  }
  return models[kind];
}

// Wraps `value` so that reads of its fields, and of the fields of everything
// below it, are recorded in `records`.
function tracked(value, path, records) {
  if (value === null || typeof value !== "object") return value;
  const record = { path, value, read: new Set(), enumerated: false };
  records.push(record);
  const children = new Map();
  return new Proxy(value, {
    get(target, key, receiver) {
      const field = Reflect.get(target, key, receiver);
      if (typeof key !== "string" || !Object.hasOwn(target, key)) return field;
      record.read.add(key);
      if (field === null || typeof field !== "object") return field;
      if (!children.has(key)) {
        const below = Array.isArray(target) ? `${path}[${key}]` : `${path}.${key}`;
        children.set(key, tracked(field, below, records));
      }
      return children.get(key);
    },
    has(target, key) {
      if (typeof key === "string") record.read.add(key);
      return Reflect.has(target, key);
    },
    ownKeys(target) {
      record.enumerated = true;
      return Reflect.ownKeys(target);
    },
  });
}

function unknownFields(Model, object) {
  const records = [];
  try {
    Model.prototype.validate.call(tracked(object, "", records));
  } catch {
    // Schema errors are reported by the plain validation.
  }
  const unknown = [];
  for (const { path, value, read, enumerated } of records) {
    if (Array.isArray(value) || enumerated) continue;
    for (const key of Object.keys(value)) {
      if (!read.has(key)) unknown.push(`${path}.${key}`);
    }
  }
  return unknown;
}

let objects = 0;
let schemaErrors = 0;
let unknown = 0;
for (const file of process.argv.slice(2)) {
  for (const document of parseAllDocuments(readFileSync(file, "utf8"))) {
    if (document.errors.length > 0) {
      console.error(`${file}: ${document.errors.map((e) => e.message).join("; ")}`);
      schemaErrors++;
      continue;
    }
    const object = document.toJS();
    if (object === null) continue;
    objects++;
    const name = `${file}: ${object.kind} ${object.metadata?.name ?? "(no name)"}`;
    const Model = await modelFor(String(object.apiVersion), String(object.kind));
    if (Model === undefined) {
      console.error(`${name}: no schema for ${object.apiVersion} ${object.kind}`);
      schemaErrors++;
      continue;
    }
    try {
      new Model(object).validate();
    } catch (error) {
      console.error(`${name}: ${error.message}`);
      schemaErrors++;
    }
    for (const field of unknownFields(Model, object)) {
      console.error(`${name}: unknown field ${field}`);
      unknown++;
    }
  }
}
console.log(`${objects} objects: ${schemaErrors} schema errors, ${unknown} unknown fields`);
process.exit(objects > 0 && schemaErrors === 0 && unknown === 0 ? 0 : 1);
