// Prints the newest published version of a major, from the JSON array of
// versions (or the single version) that `npm view PACKAGE versions --json`
// writes on stdin. A final release wins over pre-releases; when the major has
// only pre-releases, the newest of those. Exits 3 when stdin is no JSON and 4
// (listing the published majors on stderr) when the major has no release.
//
//   node scripts/newest-of-major.js MAJOR < versions.json
const major = process.argv[2];
let list;
try { list = JSON.parse(require("fs").readFileSync(0, "utf8")); }
catch (e) { process.exit(3); }
if (!Array.isArray(list)) list = [list];
const parse = (v) => {
    const m = /^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?$/.exec(v);
    return m && { v, nums: m.slice(1, 4).map(Number), pre: m[4] ? m[4].split(".") : [] };
};
const cmpPre = (a, b) => {
    if (!a.length || !b.length) return b.length - a.length; // release > pre-release
    for (let i = 0; i < Math.min(a.length, b.length); i++) {
        const an = /^\d+$/.test(a[i]), bn = /^\d+$/.test(b[i]);
        if (an && bn) { const d = Number(a[i]) - Number(b[i]); if (d) return d; }
        else if (an !== bn) return an ? -1 : 1;
        else if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return a.length - b.length;
};
const cmp = (a, b) => {
    for (let i = 0; i < 3; i++) if (a.nums[i] !== b.nums[i]) return a.nums[i] - b.nums[i];
    return cmpPre(a.pre, b.pre);
};
const all = list.map(parse).filter((p) => p && String(p.nums[0]) === major);
const finals = all.filter((p) => !p.pre.length);
const pool = finals.length ? finals : all;
if (!pool.length) {
    const majors = [...new Set(list.map(parse).filter(Boolean).map((p) => p.nums[0]))];
    console.error("published majors: " + majors.sort((a, b) => a - b).join(" "));
    process.exit(4);
}
pool.sort(cmp);
console.log(pool[pool.length - 1].v);
