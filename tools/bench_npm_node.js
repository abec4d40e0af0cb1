// A node of the npm echonet-lite package for the load benchmark: a controller
// 0x05FF01, like `tavrisk -D`, whose Gets the package answers with its own
// reply helper. Nothing is printed per frame, so the figure is the package's.
// It binds UDP 3610 and joins 224.0.23.0: run it only inside a network namespace.
//
//   NODE_PATH=DIR/node_modules node bench_npm_node.js ADDR     (ADDR: this host's IPv4 address)
//
// Prints "READY" once it serves.
'use strict';

const EL = require('echonet-lite');

const address = process.argv[2];
if (!address) {
    console.error('usage: node bench_npm_node.js ADDR');
    process.exit(2);
}

// EPC (hex text) -> EDT bytes; a property map starts with its count.
const objects = {
    '05ff01': {
        '80': [0x30],
        '81': [0x00],
        '82': [0x00, 0x00, 0x4a, 0x00],
        '88': [0x42],
        '8a': [0x00, 0x00, 0x77],
        '9d': [0x01, 0x80],
        '9e': [0x01, 0x80],
        '9f': [0x08, 0x80, 0x81, 0x82, 0x88, 0x8a, 0x9d, 0x9e, 0x9f],
    },
};

async function main()
{
    await EL.initialize(Object.keys(objects), (rinfo, els, error) => {
        if (error || els.DEOJ.startsWith('0ef0')) {
            return; // the package answers for its node profile itself
        }
        if (els.ESV === EL.GET) {
            EL.replyGetDetail(rinfo, els, objects);
        }
    }, 4, {v4: address, ignoreMe: true, autoGetProperties: false, debugMode: false});
    console.log('READY');
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
