'use strict';
// A host program for the USB test, run by the simulator's `serial --run`, where its line is the
// USB terminal. Usage: usb_host.js KEY_FILE STEP...; a step is a time-out in ms, or `cancel`
// (a long time-out, cancelled while pending). Prints one outcome a step: `reply TEXT`,
// `failure CODE MESSAGE` or `no-reply`.

const fs = require('node:fs');
const qov = require('..');

async function main([keyFile, ...steps]) {
  const connection = new qov.UsbConnection(fs.readFileSync(keyFile));
  try {
    for (const [i, step] of steps.entries()) {
      const cancel = step === 'cancel';
      // Longer than the test lets this program run: only the cancel can end this wait.
      const pending = connection.transact(`{"step":${i + 1}}`, cancel ? 600000 : Number(step));
      // Repeated, so that a cancel that comes before the wait has begun cannot leave it waiting.
      const cancels = [];
      const canceller = cancel ? setInterval(() => cancels.push(connection.cancel()), 300) : null;
      try {
        console.log(`reply ${await pending}`);
      } catch (e) {
        if (e instanceof qov.NoReplyError) console.log('no-reply');
        else if (e instanceof qov.QovError) console.log(`failure ${e.code} ${e.message}`);
        else throw e;
      } finally {
        clearInterval(canceller);
        // A cancel still on its way to the library would end the next step's wait.
        await Promise.all(cancels);
      }
    }
  } finally {
    connection.close();
  }
}

main(process.argv.slice(2)).catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
