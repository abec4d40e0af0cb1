// An ECHONET Lite controller built on the echonet-lite package: it searches the
// group, reads every object's property maps with the package's own map reader,
// then Gets every property of each Get map, and prints what the package learnt.
// Run it only inside a network namespace: it binds UDP 3610 and joins 224.0.23.0.
//
//   node node_controller.js ADDR [WAIT_MS]
//
// ADDR is this host's IPv4 address; WAIT_MS (default 500) is how long the search
// waits for answers (later steps wait for what they asked, at most ten times as long). Output, sorted, one line each, for every node found:
//   NODE <addr> <self-node instance list S as hex>
//   MAP <addr> <eoj> <anno|set|get> <EPCs as the package decoded them>
//   VALUE <addr> <eoj> <epc> <EDT as hex>
// Every frame received is also printed as "RECV <addr> <frame>"
// (EHD TID SEOJ DEOJ EDATA, as the package parsed it).
'use strict';

const EL = require('echonet-lite');

const address = process.argv[2];
const waitMs = Number(process.argv[3] || 500);
if (!address || !(waitMs > 0)) {
    console.error('usage: node node_controller.js ADDR [WAIT_MS]');
    process.exit(2);
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// "03808188" -> ["80", "81", "88"]: the package keeps maps as count + list.
function mapEpcs(value)
{
    const epcs = [];
    for (let i = 2; i + 2 <= value.length; i += 2) {
        epcs.push(value.substring(i, i + 2));
    }
    return epcs;
}

// "0105ff01" -> ["05ff01"]
function instanceList(value)
{
    const eojs = [];
    for (let i = 2; i + 6 <= value.length; i += 6) {
        eojs.push(value.substring(i, i + 6));
    }
    return eojs;
}

// Waits until condition() holds, at most ms; says whether it holds.
async function until(condition, ms)
{
    const deadline = Date.now() + ms;
    while (!condition() && Date.now() < deadline) {
        await pause(10);
    }
    return condition();
}

async function main()
{
    // "<addr> <seoj>" -> OPC of the last Get answer (Get_Res or Get_SNA) from that object.
    const answers = {};
    await EL.initialize(['05ff01'], (rinfo, els, error) => {
        if (error) {
            console.log('ERROR ' + error);
            return;
        }
        console.log('RECV ' + rinfo.address + ' ' + EL.getSeparatedString_ELDATA(els));
        if (els.ESV === EL.GET_RES || els.ESV === EL.GET_SNA) {
            answers[rinfo.address + ' ' + els.SEOJ] = parseInt(els.OPC, 16);
        }
    }, 4, {v4: address, ignoreMe: true, autoGetProperties: false, debugMode: false});

    EL.search();
    await pause(waitMs);

    const nodes = Object.keys(EL.facilities).sort();
    for (const node of nodes) {
        const profile = EL.facilities[node]['0ef001'] || {};
        const eojs = ['0ef001'].concat(instanceList(profile['d6'] || ''));
        const object = (eoj) => EL.facilities[node][eoj] || {};
        for (const eoj of eojs) {
            EL.getPropertyMaps(node, eoj);
        }
        // The package paces its map requests itself.
        if (!await until(() => eojs.every((eoj) => object(eoj)['9f'] !== undefined), 10 * waitMs)) {
            console.log('TIMEOUT property maps of ' + node);
        }
        for (const key of Object.keys(answers)) {
            delete answers[key];
        }
        const wanted = {};
        for (const eoj of eojs) {
            const epcs = mapEpcs(object(eoj)['9f'] || '');
            if (epcs.length > 0) {
                wanted[node + ' ' + eoj] = epcs.length;
                EL.sendDetails(node, '05ff01', eoj, EL.GET, epcs.map((epc) => ({[epc]: ''})));
            }
        }
        if (!await until(() => Object.keys(wanted).every((key) => answers[key] === wanted[key]), 10 * waitMs)) {
            console.log('TIMEOUT values of ' + node);
        }
    }

    const lines = [];
    for (const node of nodes) {
        const facility = EL.facilities[node];
        lines.push(['NODE', node, (facility['0ef001'] || {})['d6'] || '-'].join(' '));
        for (const eoj of Object.keys(facility).sort()) {
            const object = facility[eoj];
            for (const [epc, name] of [['9d', 'anno'], ['9e', 'set'], ['9f', 'get']]) {
                if (object[epc] !== undefined) {
                    lines.push(['MAP', node, eoj, name].concat(mapEpcs(object[epc])).join(' '));
                }
            }
            for (const epc of Object.keys(object).sort()) {
                lines.push(['VALUE', node, eoj, epc, object[epc]].join(' '));
            }
        }
    }
    console.log(lines.join('\n'));
    EL.release();
    process.exit(0);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
