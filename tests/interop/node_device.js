// An ECHONET Lite node built on the echonet-lite package: a storage battery and
// an electric water heater, answered by the package's own Get and Set replies.
// Run it only inside a network namespace: it binds UDP 3610 and joins 224.0.23.0.
//
//   node node_device.js ADDR     ADDR: this host's IPv4 address (the interface to use)
//
// Output, one line each: "READY" once it serves (after its operation status
// announcement went to the group), then "RECV <addr> <frame>" for every frame it
// received, as the package parsed it (EHD TID SEOJ DEOJ EDATA).
'use strict';

const EL = require('echonet-lite');

const address = process.argv[2];
if (!address) {
    console.error('usage: node node_device.js ADDR');
    process.exit(2);
}

// EPC (hex text) -> EDT bytes; the first byte of a property map is its count.
const objects = {
    '027d01': {
        '80': [0x30],
        '81': [0x0f],
        '82': [0x00, 0x00, 0x4a, 0x00],
        '83': [0xfe, 0x00, 0x00, 0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01],
        '88': [0x42],
        '8a': [0x00, 0x00, 0x77],
        '9d': [0x02, 0x80, 0xcf],
        '9e': [0x03, 0x80, 0xa6, 0xda],
        // 16 properties: the bitmap form.
        '9f': [0x10, 0x21, 0x01, 0x41, 0x01, 0x40, 0x00, 0x44, 0x00, 0x01, 0x00, 0x21, 0x00, 0x00, 0x02, 0x02, 0x12],
        'a6': [0x5a],
        'cf': [0x42],
        'd0': [0x00, 0x00, 0x27, 0x10],
        'da': [0x42],
        'e2': [0x00, 0x00, 0x03, 0xe8],
        'e4': [0x32],
        'e6': [0x01],
    },
    '026b01': {
        '80': [0x30],
        '82': [0x00, 0x00, 0x4a, 0x00],
        '88': [0x42],
        '8a': [0x00, 0x00, 0x77],
        '9d': [0x02, 0x80, 0xb0],
        '9e': [0x02, 0x80, 0xb3],
        // Fewer than 16 properties: the list form.
        '9f': [0x09, 0x80, 0x82, 0x88, 0x8a, 0x9d, 0x9e, 0x9f, 0xb0, 0xb3],
        'b0': [0x41],
        'b3': [0x3c],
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
    // A device announces its state once it is up.
    EL.sendOPC1(EL.EL_Multi, [0x02, 0x7d, 0x01], [0x0e, 0xf0, 0x01], EL.INF, 0x80, [0x30]);
    console.log('READY');
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
