// The force layout written the plain way: in every iteration every pair of
// particles is looked at. It is the reference that the grid-accelerated
// simulator in kestova-layout.js is checked against (tests) and timed against
// (bench), so it keeps the same flat arrays, the same arithmetic per pair and
// the same whole-number sums of the free–free forces; only the search for
// neighbours and the order of the sums differ, which whole numbers do not
// feel. A classic script, so that the bench can evaluate its text inside
// the page.
//
//   forceLayoutDirect(particles, edges, config) → Map id → {x, y}
//   particles: [{id, x, y, radius, role: "free" | "anchor" | "env"}]
//   edges: end pairs laid flat, [a0, b0, a1, b1, …] (particle indices)
//   config: the engine configuration
function forceLayoutDirect(particles, edges, config) {
  const cfg = {
    compactness: 0.7, cooling: 0.94, attractScale: 0.1, envRadiusFactor: 3, envRefreshEvery: 4,
    centerGravity: 0.3, targetRadiusFactor: 1.1, ...(config || {}),
  };
  const radiusOf = (p) => (typeof p.radius === 'number' && Number.isFinite(p.radius) && p.radius > 0 ? p.radius : 20);
  const seedOf = (id) => {
    const v = typeof id === 'number' ? id : Number(id);
    return Number.isFinite(v) ? v : 0;
  };

  // Each role in its own arrays, in particle order; `at` maps a particle to its slot.
  const groups = { free: [], anchor: [], env: [] };
  const at = particles.map((p) => {
    const list = groups[p.role === 'free' || p.role === 'anchor' ? p.role : 'env'];
    list.push(p);
    return list.length - 1;
  });
  const arrays = (list) => ({
    n: list.length,
    x: Float64Array.from(list, (p) => p.x),
    y: Float64Array.from(list, (p) => p.y),
    r: Float64Array.from(list, radiusOf),
    seed: Float64Array.from(list, (p) => seedOf(p.id)),
  });
  const F = arrays(groups.free);
  const A = arrays(groups.anchor);
  const E = arrays(groups.env);
  const out = new Map();
  const nf = F.n;
  if (nf === 0) return out;
  const fx = new Float64Array(nf);
  const fy = new Float64Array(nf);
  // the free–free terms are taken as whole multiples of 1 / quantum, so their sums are exact, as in the simulator
  const qx = new Float64Array(nf);
  const qy = new Float64Array(nf);

  let sumDia = 0;
  for (let i = 0; i < nf; i++) sumDia += F.r[i] * 2;
  const avgDia = sumDia / nf;
  const k = avgDia * 2.5 * cfg.compactness;
  const k2 = k * k;
  const k3 = k * k * k;
  const minSurface = avgDia * 0.25;
  const quantum = 2 ** Math.floor(Math.log2(2 ** 52 / ((k3 / (minSurface * minSurface)) * Math.max(1, nf))));
  const maxStep = 1.5 * k;
  let temperature = 0.5 * k;
  const floor = 0.001 * 0.5 * k;

  let c0x = 0;
  let c0y = 0;
  for (let i = 0; i < nf; i++) {
    c0x += F.x[i];
    c0y += F.y[i];
  }
  c0x /= nf;
  c0y /= nf;
  let r0 = 0;
  for (let i = 0; i < nf; i++) {
    const dx = F.x[i] - c0x;
    const dy = F.y[i] - c0y;
    const dist = Math.sqrt(dx * dx + dy * dy);
    if (dist > r0) r0 = dist;
  }
  const targetRadius = r0 * cfg.targetRadiusFactor;
  const envRange = k * cfg.envRadiusFactor;
  const anchorRange = 3 * k;
  const freeRange = 5 * k;
  const inverseRange = 1 / freeRange;
  const refreshEvery = Math.max(1, Math.floor(cfg.envRefreshEvery));
  const angle = (seedA, seedB) => {
    const v = seedA * 2.399963 + seedB * 1.618034;
    return 2 * Math.PI * (v - Math.floor(v));
  };

  let active = [];
  for (let it = 0; it < 16; it++) {
    // bystanders within R (≤) of some free particle, every refreshEvery iterations from the first
    if (it % refreshEvery === 0) {
      active = [];
      for (let b = 0; b < E.n; b++) {
        for (let i = 0; i < nf; i++) {
          const dx = E.x[b] - F.x[i];
          const dy = E.y[b] - F.y[i];
          if (Math.sqrt(dx * dx + dy * dy) <= envRange) {
            active.push(b);
            break;
          }
        }
      }
    }
    fx.fill(0);
    fy.fill(0);
    qx.fill(0);
    qy.fill(0);

    // free–free, each pair once, pushed apart equally and oppositely
    for (let i = 0; i < nf; i++) {
      for (let j = i + 1; j < nf; j++) {
        const dx = F.x[i] - F.x[j];
        const dy = F.y[i] - F.y[j];
        const dist = Math.sqrt(dx * dx + dy * dy);
        const d = Math.max(1, dist);
        if (d > freeRange) continue;
        const surface = Math.max(minSurface, d - (F.r[i] + F.r[j]));
        const t = 1 - d * inverseRange;
        const lift = k3 * t * t * quantum;
        let cx;
        let cy;
        if (dist > 0) {
          const along = lift / (surface * surface * dist);
          cx = Math.trunc(along * dx);
          cy = Math.trunc(along * dy);
        } else {
          const force = lift / (surface * surface);
          const a = angle(F.seed[i], F.seed[j]);
          cx = Math.trunc(force * Math.cos(a));
          cy = Math.trunc(force * Math.sin(a));
        }
        qx[i] += cx;
        qy[i] += cy;
        qx[j] -= cx;
        qy[j] -= cy;
      }
    }
    for (let i = 0; i < nf; i++) {
      fx[i] = qx[i] / quantum;
      fy[i] = qy[i] / quantum;
    }

    // one way: anchors (k² / s within 3k), then active bystanders (decaying to 0 at R)
    const push = (O, list, range, decay) => {
      for (let i = 0; i < nf; i++) {
        for (const o of list) {
          const dx = F.x[i] - O.x[o];
          const dy = F.y[i] - O.y[o];
          const dist = Math.sqrt(dx * dx + dy * dy);
          const d = Math.max(1, dist);
          if (d > range) continue;
          const surface = Math.max(1, d - (F.r[i] + O.r[o]));
          const t = 1 - d / range;
          const force = decay ? (k2 / surface) * t * t : k2 / surface;
          if (dist > 0) {
            fx[i] += force * (dx / dist);
            fy[i] += force * (dy / dist);
          } else {
            const a = angle(F.seed[i], O.seed[o]);
            fx[i] += force * Math.cos(a);
            fy[i] += force * Math.sin(a);
          }
        }
      }
    };
    push(A, Array.from({ length: A.n }, (_, o) => o), anchorRange, false);
    push(E, active, envRange, true);

    // attraction along each edge with a free end, pulling the free ends together
    const posOf = (p) => {
      const g = particles[p].role === 'free' ? F : particles[p].role === 'anchor' ? A : E;
      return [g.x[at[p]], g.y[at[p]], g.r[at[p]]];
    };
    for (let e = 0; e + 1 < edges.length; e += 2) {
      const a = edges[e];
      const b = edges[e + 1];
      if (!(a >= 0 && a < particles.length && b >= 0 && b < particles.length) || a === b) continue;
      const aFree = particles[a].role === 'free';
      const bFree = particles[b].role === 'free';
      if (!aFree && !bFree) continue;
      const [xa, ya, ra] = posOf(a);
      const [xb, yb, rb] = posOf(b);
      const dx = xb - xa;
      const dy = yb - ya;
      const dist = Math.sqrt(dx * dx + dy * dy);
      if (!(dist > 0)) continue;
      const d = Math.max(1, dist);
      const surface = Math.max(1, d - (ra + rb));
      const force = ((surface * surface) / k) * cfg.attractScale;
      const ux = dx / dist;
      const uy = dy / dist;
      if (aFree) {
        fx[at[a]] += force * ux;
        fy[at[a]] += force * uy;
      }
      if (bFree) {
        fx[at[b]] -= force * ux;
        fy[at[b]] -= force * uy;
      }
    }

    // pull back towards the start centre, beyond the target radius only
    if (cfg.centerGravity > 0) {
      for (let i = 0; i < nf; i++) {
        const dx = c0x - F.x[i];
        const dy = c0y - F.y[i];
        const dist = Math.sqrt(dx * dx + dy * dy);
        if (dist > targetRadius) {
          const force = (dist - targetRadius) * cfg.centerGravity;
          fx[i] += (dx / dist) * force;
          fy[i] += (dy / dist) * force;
        }
      }
    }

    // move by force × temperature, shortened to min(temperature, largest step)
    const limit = Math.min(temperature, maxStep);
    for (let i = 0; i < nf; i++) {
      let mx = fx[i] * temperature;
      let my = fy[i] * temperature;
      const len = Math.sqrt(mx * mx + my * my);
      if (len > limit) {
        mx *= limit / len;
        my *= limit / len;
      }
      F.x[i] += mx;
      F.y[i] += my;
    }
    temperature *= cfg.cooling;
    if (temperature < floor) break;
  }
  for (let i = 0; i < nf; i++) out.set(groups.free[i].id, { x: F.x[i], y: F.y[i] });
  return out;
}
