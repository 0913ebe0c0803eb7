// An OPC UA client for the servers suite, on node-opcua-client: one action
// a run, its outcome as one JSON line on stdout (and a non-zero exit only
// for a fault of its own, never for a refusal, which it reports).
//   node client.mjs ACTION '{"endpoint": "opc.tcp://127.0.0.1:4840", ...}'
// (or the options on standard input, when they are too long for a line).
// Options: endpoint, policy ("None", "Basic256Sha256", ...), mode ("None",
// "Sign", "SignAndEncrypt"), user and password (else anonymous), cert and
// key (PEM files: the client's own certificate; else one it makes), and
// per action:
//   connect                          a session, then closed: {ok} or {error}
//   browse                           every node under Objects/Station, read
//   read      nodes: [id]            each node's value, status and time
//   write     writes: [{node, type, value}]   each write's status
//   subscribe nodes, seconds, sampling, publishing   the revised intervals
//                                    and every notification
//   history   node, start, end, max  raw history, through every
//                                    continuation point (continuationPoint:
//                                    the first call's own)
//   sessions  count                  opens that many sessions at once
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
    AttributeIds,
    ClientSubscription,
    DataType,
    HistoryReadRequest,
    MessageSecurityMode,
    NodeClass,
    OPCUAClient,
    ReadRawModifiedDetails,
    SecurityPolicy,
    TimestampsToReturn,
    UserTokenType,
    makeBrowsePath,
} from "node-opcua-client";
import { OPCUACertificateManager } from "node-opcua-certificate-manager";

const [action, argText] = process.argv.slice(2);
const args = JSON.parse(argText || fs.readFileSync(0, "utf8") || "{}");
const namespaceUri = "urn:brivant:station";

// The outcome, then the end: a pipe takes what is written later than the
// call, so the process ends once it has.
function finish(value, status) {
    process.stdout.write(JSON.stringify(value) + "\n", () => process.exit(status));
}

async function makeClient() {
    // Each run its own PKI folder: what the server is trusted by is the test's.
    const pki = fs.mkdtempSync(path.join(os.tmpdir(), "brivant-opcua-pki-"));
    const certificateManager = new OPCUACertificateManager({ rootFolder: pki, automaticallyAcceptUnknownCertificate: true });
    await certificateManager.initialize();
    const options = {
        applicationName: "brivant-test-client",
        applicationUri: args.applicationUri || "urn:brivant:test-client",
        securityPolicy: SecurityPolicy[args.policy || "None"],
        securityMode: MessageSecurityMode[args.mode || "None"],
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        clientCertificateManager: certificateManager,
        requestedSessionTimeout: 60000,
    };
    if (args.cert) {
        options.certificateFile = args.cert;
        options.privateKeyFile = args.key;
    }
    const client = OPCUAClient.create(options);
    client.on("backoff", () => {});
    return { client, pki };
}

function identity() {
    if (args.user !== undefined) {
        return { type: UserTokenType.UserName, userName: args.user, password: args.password };
    }
    return { type: UserTokenType.Anonymous };
}

async function withSession(work) {
    const { client, pki } = await makeClient();
    try {
        await client.connect(args.endpoint);
        try {
            const session = await client.createSession(identity());
            try {
                return await work(session, client);
            } finally {
                await session.close();
            }
        } finally {
            await client.disconnect();
        }
    } finally {
        fs.rmSync(pki, { recursive: true, force: true });
    }
}

function plain(dataValue) {
    const v = dataValue.value ? dataValue.value.value : null;
    return {
        status: dataValue.statusCode.name,
        value: typeof v === "bigint" ? v.toString() : Array.isArray(v) ? v.map(String) : v && v.low !== undefined ? v : v,
        type: dataValue.value ? DataType[dataValue.value.dataType] : null,
        sourceTimestamp: dataValue.sourceTimestamp ? dataValue.sourceTimestamp.toISOString() : null,
    };
}

async function nodeIdOf(session, id) {
    const ns = (await session.readNamespaceArray()).indexOf(namespaceUri);
    return `ns=${ns};s=${id}`;
}

async function browseAll(session) {
    const ns = (await session.readNamespaceArray()).indexOf(namespaceUri);
    const found = [];
    const walk = async (nodeId, depth) => {
        const result = await session.browse({ nodeId, resultMask: 63, includeSubtypes: true,
            referenceTypeId: "HierarchicalReferences", browseDirection: 0 });
        for (const ref of result.references || []) {
            const id = ref.nodeId.toString();
            const entry = { nodeId: id, browseName: ref.browseName.toString(), nodeClass: NodeClass[ref.nodeClass] };
            if (ref.nodeClass === NodeClass.Variable) {
                const [value, dataType, access, userAccess] = await session.read([
                    { nodeId: id, attributeId: AttributeIds.Value },
                    { nodeId: id, attributeId: AttributeIds.DataType },
                    { nodeId: id, attributeId: AttributeIds.AccessLevel },
                    { nodeId: id, attributeId: AttributeIds.UserAccessLevel },
                ]);
                Object.assign(entry, plain(value));
                entry.dataType = dataType.value.value ? dataType.value.value.toString() : null;
                entry.accessLevel = access.value.value;
                entry.userAccessLevel = userAccess.value.value;
            }
            found.push(entry);
            if (depth < 6 && ref.nodeClass === NodeClass.Object) {
                await walk(id, depth + 1);
            }
            if (depth < 6 && ref.nodeClass === NodeClass.Variable) {
                await walk(id, depth + 1); // a setting's EURange
            }
        }
    };
    await walk(`ns=${ns};s=Station`, 0);
    return { namespace: ns, nodes: found };
}

const typeOf = { Boolean: DataType.Boolean, Byte: DataType.Byte, UInt32: DataType.UInt32, Int32: DataType.Int32,
                 UInt16: DataType.UInt16, Double: DataType.Double, String: DataType.String };

const actions = {
    async connect() {
        return withSession(async () => ({ ok: true }));
    },
    async browse() {
        return withSession(async (session) => browseAll(session));
    },
    async read() {
        return withSession(async (session) => {
            const ns = (await session.readNamespaceArray()).indexOf(namespaceUri);
            const ids = args.nodes.map((id) => `ns=${ns};s=${id}`);
            const values = await session.read(ids.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
            return { values: values.map(plain) };
        });
    },
    async write() {
        return withSession(async (session) => {
            const results = [];
            for (const w of args.writes) {
                const nodeId = await nodeIdOf(session, w.node);
                const status = await session.write({ nodeId, attributeId: AttributeIds.Value,
                    value: { value: { dataType: typeOf[w.type], value: w.value } } });
                results.push(status.name);
            }
            return { statuses: results };
        });
    },
    async subscribe() {
        return withSession(async (session) => {
            const subscription = ClientSubscription.create(session, {
                requestedPublishingInterval: args.publishing, requestedLifetimeCount: 600,
                requestedMaxKeepAliveCount: 20, maxNotificationsPerPublish: 1000, publishingEnabled: true, priority: 1 });
            await new Promise((resolve, reject) => {
                subscription.once("started", resolve);
                subscription.once("internal_error", reject);
            });
            const notifications = [];
            const items = [];
            for (const id of args.nodes) {
                const nodeId = await nodeIdOf(session, id);
                const item = await subscription.monitor({ nodeId, attributeId: AttributeIds.Value },
                    { samplingInterval: args.sampling, discardOldest: true, queueSize: 100 },
                    TimestampsToReturn.Both);
                item.on("changed", (dataValue) => notifications.push({ node: id, received: Date.now(), ...plain(dataValue) }));
                items.push({ node: id, samplingInterval: item.monitoringParameters.samplingInterval,
                             queueSize: item.monitoringParameters.queueSize, status: item.statusCode ? item.statusCode.name : null });
            }
            await new Promise((resolve) => setTimeout(resolve, args.seconds * 1000));
            const revised = subscription.publishingInterval;
            await subscription.terminate();
            return { publishingInterval: revised, items, notifications };
        });
    },
    async history() {
        return withSession(async (session) => {
            const nodeId = await nodeIdOf(session, args.node);
            const values = [];
            let continuationPoint = args.continuationPoint ? Buffer.from(args.continuationPoint) : null;
            let calls = 0;
            do {
                const result = await session.performMessageTransaction(new HistoryReadRequest({
                    historyReadDetails: new ReadRawModifiedDetails({ isReadModified: false,
                        startTime: new Date(args.start), endTime: new Date(args.end),
                        numValuesPerNode: args.max || 0, returnBounds: false }),
                    timestampsToReturn: TimestampsToReturn.Source,
                    nodesToRead: [{ nodeId, continuationPoint }],
                }));
                calls += 1;
                const r = result.results[0];
                if (r.statusCode.isNotGood()) {
                    return { status: r.statusCode.name, values, calls };
                }
                for (const dv of (r.historyData && r.historyData.dataValues) || []) {
                    values.push(plain(dv));
                }
                continuationPoint = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
            } while (continuationPoint && calls < 10000);
            return { status: "Good", values, calls };
        });
    },
    async sessions() {
        const { client, pki } = await makeClient();
        const opened = [];
        const refused = [];
        try {
            await client.connect(args.endpoint);
            for (let i = 0; i < args.count; i++) {
                try {
                    opened.push(await client.createSession(identity()));
                } catch (e) {
                    refused.push(String(e.message || e).slice(0, 200));
                }
            }
            for (const s of opened) {
                await s.close().catch(() => {});
            }
            await client.disconnect();
        } finally {
            fs.rmSync(pki, { recursive: true, force: true });
        }
        return { opened: opened.length, refused: refused.length, errors: [...new Set(refused)] };
    },
};

const run = actions[action];
if (!run) {
    finish({ error: `no action '${action}'` }, 2);
} else {
    const timer = setTimeout(() => finish({ error: "the client gave up" }, 3), (args.timeout || 60) * 1000);
    let outcome;
    try {
        outcome = await run();
    } catch (e) {
        outcome = { error: String(e.message || e).split("\n")[0].slice(0, 400) };
    }
    clearTimeout(timer);
    finish(outcome, 0);
}
