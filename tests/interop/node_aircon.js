// An ECHONET Lite node built on the echonet-lite package presenting a home air
// conditioner (0x013001), cooling at 26 degrees in a 25-degree room, answered
// by the package's own Get and Set replies.
// Run it only inside a network namespace: it binds UDP 3610 and joins 224.0.23.0.
//
//   node node_aircon.js ADDR     ADDR: this host's IPv4 address (the interface to use)
//
// Output: "READY" once it serves, then "RECV <addr> <frame>" for every frame it received.
'use strict';

const EL = require('echonet-lite');

const address = process.argv[2];
if (!address) {
    console.error('usage: node node_aircon.js ADDR');
    process.exit(2);
}

// EPC (hex text) -> EDT bytes; the first byte of a property map is its count.
const objects = {
    '013001': {
        '80': [0x30],
        '82': [0x00, 0x00, 0x4a, 0x00],
        '88': [0x42],
        '8a': [0x00, 0x00, 0x77],
        '9d': [0x02, 0x80, 0xb0],
        '9e': [0x03, 0x80, 0xb0, 0xb3],
        '9f': [0x0a, 0x80, 0x82, 0x88, 0x8a, 0x9d, 0x9e, 0x9f, 0xb0, 0xb3, 0xbb],
        'b0': [0x42],
        'b3': [0x1a],
        'bb': [0x19],
    },
};

async function main()
{
    await EL.initialize(Object.keys(objects), (rinfo, els, error) => {
        if (error) {
            console.log('ERROR ' + error);
            return;
        }
        console.log('RECV ' + rinfo.address + ' ' + EL.getSeparatedString_ELDATA(els));
        if (els.DEOJ.startsWith('0ef0')) {
            return; // the package answers for its node profile itself
        }
        switch (els.ESV) {
        case EL.SETI:
        case EL.SETC:
            EL.replySetDetail(rinfo, els, objects);
            break;
        case EL.GET:
            EL.replyGetDetail(rinfo, els, objects);
            break;
        default:
            break;
        }
    }, 4, {v4: address, ignoreMe: true, autoGetProperties: false, debugMode: false});
    EL.sendOPC1(EL.EL_Multi, [0x01, 0x30, 0x01], [0x0e, 0xf0, 0x01], EL.INF, 0x80, [0x30]);
    console.log('READY');
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
