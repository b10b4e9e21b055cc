// Where each catalog entry's image comes from, as get-sources tells it:
// whether a digest from a trusted place vouches for it, whether it was added
// from an image server and can go again, and whether that server has a newer
// build of an installed one.
import { ActionError, app } from './api.js';

// name -> { server, verified, removable, newer }; empty when the app can't
// tell (an app without the request answers 5301): the page works without.
export async function readSources() {
  const sources = new Map();
  let data;
  try {
    data = await app({ act: 'get-sources' });
  } catch (e) {
    if (!(e instanceof ActionError)) throw e;
    return sources;
  }
  for (const s of Array.isArray(data.sources) ? data.sources : []) {
    if (typeof s?.name !== 'string') continue;
    sources.set(s.name, {
      server: typeof s.server === 'string' ? s.server : '',
      verified: typeof s.verified === 'string' ? s.verified : '',
      removable: s.removable === true,
      newer: typeof s.newer === 'string' ? s.newer : '',
    });
  }
  return sources;
}

// An image server's build name ("20250101_05:24") as a date to read
// ("2025-01-01 05:24 UTC"); any other name as it stands.
export function buildDate(build) {
  const m = /^(\d{4})(\d{2})(\d{2})_(\d{2}):(\d{2})$/.exec(String(build));
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]} UTC` : String(build);
}
