// The canvas renderer's connection and node passes written the plain way:
// connections in data order, each run of one style stroked as one path, and
// every node drawn completely (body, ornament, rings, core disc, highlights,
// selection outline, name, outlines) before the next, every name with its own
// fill, every ornament and ring at every scale. It is the picture that the
// batched passes of kestova-canvas.js are compared with (end-to-end tests) and
// timed against (bench); it shares the renderer's helpers (gradients, paths,
// the gradient styles, note-ring bitmaps, image bodies, highlights, outlines).
// A classic script, so that the tests can evaluate its text inside the page
// after the core scripts (CORE_SCRIPTS).
//
//   new CanvasRendererDirect(canvas, selectionCanvas, options)  same interface as CanvasRenderer
class CanvasRendererDirect extends CanvasRenderer {
  _drawConnections(ctx, connections, nodes, colors) {
    if (connections.length === 0) return;
    const fading = this.connectionFadeEnabled === true && nodes.length > 0;
    const grid = fading ? this._buildFadeGrid(nodes) : null;
    const styles = CanvasRenderer.connectionStyles(colors);
    ctx.globalAlpha = 1;
    ctx.lineCap = 'butt';
    let open = null;
    const flush = () => {
      if (!open) return;
      ctx.strokeStyle = open.color;
      ctx.lineWidth = open.width;
      ctx.setLineDash(open.dash || []);
      ctx.stroke();
      open = null;
    };
    for (const c of connections) {
      if (!c || !c.from || !c.to) continue;
      const style = CanvasRenderer.connectionStyleOf(c, styles);
      if (style.solid && grid) {
        const plan = this._planFade(c, nodes, grid);
        if (plan) {
          flush();
          this._drawFadedConnection(ctx, c, style, plan);
          continue;
        }
      }
      if (open !== style) {
        flush();
        open = style;
        ctx.beginPath();
      }
      ctx.moveTo(c.from.x, c.from.y);
      ctx.lineTo(c.to.x, c.to.y);
    }
    flush();
    ctx.setLineDash([]);
  }

  _drawNodes(ctx, nodes, frame) {
    if (nodes.length === 0) return;
    ctx.font = `${frame.fontSize}px ${NODE_NAME_FONT_FAMILY}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.lineCap = 'butt';
    ctx.lineJoin = 'miter';
    for (const n of nodes) {
      if (!n || !Number.isFinite(n.x) || !Number.isFinite(n.y)) continue;
      this._directNode(ctx, n, frame);
    }
    ctx.globalAlpha = 1;
  }

  _directNode(ctx, n, frame) {
    const colors = frame.colors;
    const base = n._tempUnmergedDim ? 0.4 : 1;
    const rect = getImageNodeRect(n);
    const radius = n.radius > 0 ? n.radius : 0;
    ctx.globalAlpha = base;

    if (rect) this._drawImageBody(ctx, n, rect);
    else {
      ctx.fillStyle = n.hovered && !(n.coreLevel > 0) ? this._hoverColor(n.color) : n.color;
      ctx.beginPath();
      ctx.arc(n.x, n.y, radius, 0, Math.PI * 2);
      ctx.fill();
    }
    if (frame.preview) return;

    const gain = Number.isFinite(n._haloGain) ? n._haloGain : 1;
    const excite = _clamp01((gain - 1) / (HALO_SELECT_GAIN - 1));
    if (!rect) this._directStyle(ctx, n, frame, base);
    this._directHalos(ctx, n, frame, base, gain, excite);

    if (n.coreLevel > 0) {
      const inner = radius / 2;
      const own = n.originalColor || LEGACY_ORIGINAL_COLOR;
      ctx.fillStyle = n.hovered ? this._hoverColor(own) : own;
      for (const [extra, alpha] of CORE_GLOW_LAYERS) {
        ctx.globalAlpha = Math.min(1, base * alpha);
        ctx.beginPath();
        ctx.arc(n.x, n.y, inner + extra, 0, Math.PI * 2);
        ctx.fill();
      }
      ctx.globalAlpha = base;
    }

    this._strokeHighlights(ctx, n, rect, base);
    if (n.selected || n.isLastSelected) {
      ctx.strokeStyle = n.isLastSelected ? colors.lastSelectedColor || '#FF8C00' : colors.selectionColor || '#079AED';
      ctx.lineWidth = 5;
      if (rect) this._strokeOutline(ctx, n, rect, 2);
      else this._strokeGappedRing(ctx, n.x, n.y, radius + 2);
    }

    const name = displayNameOf(n, frame.nameDisplayChars);
    const ax = n.x;
    const ay = rect ? n.y + rect.h / 2 + frame.fontSize / 2 + 6 : n.y;
    if (name !== '') {
      const hl = n.highlightName;
      if (hl && Number.isFinite(hl.start) && Number.isFinite(hl.length) && name.length > 0) {
        const w = ctx.measureText(name).width;
        const per = w / name.length;
        ctx.fillStyle = HIGHLIGHT_BLUE;
        ctx.fillRect(ax - w / 2 + per * hl.start, ay - frame.fontSize / 2, per * hl.length, frame.fontSize);
      }
      ctx.fillStyle = rect && n.imageFailed ? IMAGE_FAILED_RED : colors.fontColor || '#ffffff';
      ctx.fillText(name, ax, ay);
    }
    if (n.highlightNote) {
      ctx.strokeStyle = HIGHLIGHT_BLUE;
      ctx.lineWidth = 3;
      this._strokeOutline(ctx, n, rect, 3);
    }
    if (n.connected && !n.selected) {
      ctx.strokeStyle = colors.connectedNodeOutlineColor || '#888888';
      ctx.lineWidth = 2;
      this._strokeOutline(ctx, n, rect, 3);
    }
  }

  _directStyle(ctx, n, frame, base) {
    const style = frame.nodeStyle;
    if (style === 'classic') return;
    const R = n.radius > 0 ? n.radius : 0;
    if (R <= 0) return;
    const color = n.color;
    const far = frame.lod === 'far';
    switch (style) {
      case 'vortex':
      case 'vortex3':
      case 'glow':
      case 'sparkle':
        this._drawRichStyle(ctx, n, frame, style, R, base);
        return;
      case 'rim': {
        if (far) return;
        const w = Math.max(1.5, RIM_WIDTH_RATIO * R);
        ctx.globalAlpha = base;
        ctx.strokeStyle = this._tone(color, RIM_DARKEN, 0, 1);
        ctx.lineWidth = w;
        ctx.beginPath();
        ctx.arc(n.x, n.y, R - w / 2, 0, Math.PI * 2);
        ctx.stroke();
        return;
      }
      case 'ring': {
        if (far) return;
        ctx.globalAlpha = Math.min(1, base * RING_ALPHA);
        ctx.strokeStyle = '#ffffff';
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.arc(n.x, n.y, RING_R * R, 0, Math.PI * 2);
        ctx.stroke();
        ctx.globalAlpha = base;
        return;
      }
      case 'cres': {
        if (far) return;
        const d = CRES_DIST * R;
        const phi = -0.75 * Math.PI;
        const alpha = Math.acos(d / (2 * R));
        ctx.globalAlpha = CRES_ALPHA;
        ctx.fillStyle = '#000000';
        ctx.beginPath();
        ctx.arc(n.x, n.y, R, phi + alpha, phi + 2 * Math.PI - alpha);
        ctx.arc(n.x + d * Math.cos(phi), n.y + d * Math.sin(phi), R, phi - Math.PI + alpha, phi - Math.PI - alpha, true);
        ctx.closePath();
        ctx.fill();
        ctx.globalAlpha = base;
        return;
      }
      case 'notch': {
        if (far) return;
        const r = (1 - NOTCH_INSET) * R;
        ctx.lineWidth = 1.4;
        ctx.lineCap = 'round';
        ctx.globalAlpha = NOTCH_ALPHA_LIGHT;
        ctx.strokeStyle = '#ffffff';
        ctx.beginPath();
        ctx.arc(n.x, n.y, r, 1.05 * Math.PI, 1.45 * Math.PI);
        ctx.stroke();
        ctx.globalAlpha = NOTCH_ALPHA_DARK;
        ctx.strokeStyle = '#000000';
        ctx.beginPath();
        ctx.arc(n.x, n.y, r, 0.05 * Math.PI, 0.45 * Math.PI);
        ctx.stroke();
        ctx.lineCap = 'butt';
        ctx.globalAlpha = base;
        return;
      }
      default:
    }
  }

  _directHalos(ctx, n, frame, base, gain, excite) {
    if (!nodeNeedsHalos(n, frame.noteHalo)) return;
    const { R, W, gap, rect } = nodeHaloMetrics(n);
    const color = n.color;
    const cx = n.x;
    const cy = n.y;
    let cursor = R + gap;
    const takeSlot = () => {
      const r = cursor;
      cursor += W + 1;
      return r;
    };
    ctx.save();
    const level = n.coreLevel > 0 ? Math.floor(n.coreLevel) : 0;
    if (level > 0) {
      const rings = Math.max(0, Math.min(CORE_RING_ALPHAS.length, 4 - level));
      ctx.strokeStyle = color;
      ctx.lineWidth = W;
      for (let i = 0; i < rings; i++) {
        const r = takeSlot() + W / 2;
        ctx.globalAlpha = Math.min(1, base * CORE_RING_ALPHAS[i] * gain);
        ctx.beginPath();
        ctx.arc(cx, cy, r, 0, Math.PI * 2);
        ctx.stroke();
      }
    }
    if (frame.noteHalo && n.hasNote) {
      this._drawNoteRing(ctx, frame, cx, cy, takeSlot() + 2 * W + 3, W, color, base, gain);
    }
    if (n.link) {
      takeSlot();
      this._directLinkCapsule(ctx, cx, cy, R, W, base, gain, excite);
    }
    if (n.mergedData) {
      const dist = MERGE_SATELLITE_DIST * R;
      const diagonals = [-Math.PI / 4, Math.PI / 4, (3 * Math.PI) / 4, (-3 * Math.PI) / 4];
      if (frame.lod === 'near') {
        ctx.save();
        ctx.strokeStyle = color;
        ctx.lineWidth = 1.2;
        ctx.setLineDash([3, 5]);
        ctx.globalAlpha = Math.min(1, base * 0.35 * gain);
        ctx.beginPath();
        for (const a of diagonals) {
          ctx.moveTo(cx + Math.cos(a) * (R + gap), cy + Math.sin(a) * (R + gap));
          ctx.lineTo(cx + Math.cos(a) * dist, cy + Math.sin(a) * dist);
        }
        ctx.stroke();
        ctx.restore();
      }
      this._fillMergeSatellites(ctx, cx, cy, R, color, Math.min(1, base * gain));
    }
    if (n.pinned) {
      const inner = takeSlot();
      const outer = inner + PIN_TICK_RATIO * W;
      ctx.strokeStyle = mixColor(PIN_COLOR_IDLE, PIN_COLOR_ACTIVE, excite);
      ctx.lineWidth = PIN_TICK_WIDTH_RATIO * W;
      ctx.lineCap = 'round';
      ctx.globalAlpha = Math.min(1, base * (0.72 + 0.28 * excite));
      ctx.beginPath();
      for (const [ux, uy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
        ctx.moveTo(cx + ux * outer, cy + uy * outer);
        ctx.lineTo(cx + ux * inner, cy + uy * inner);
      }
      ctx.stroke();
      ctx.lineCap = 'butt';
    }
    if (n.quickCaptureSlot) {
      takeSlot();
      const S = Math.max((RECORD_CORNER_RATIO * R) / Math.SQRT2, R + gap);
      const arm = 0.32 * S;
      ctx.strokeStyle = QUICK_CAPTURE_MARK_COLOR;
      ctx.lineWidth = W;
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      ctx.globalAlpha = Math.min(1, base * 0.76 * gain);
      ctx.beginPath();
      for (const s of [-1, 1]) {
        ctx.moveTo(cx + s * S, cy + s * (S - arm));
        ctx.lineTo(cx + s * (S - arm), cy + s * (S - arm));
        ctx.lineTo(cx + s * (S - arm), cy + s * S);
      }
      ctx.stroke();
      ctx.lineCap = 'butt';
      ctx.lineJoin = 'miter';
    }
    if (level === 1 && frame.lod === 'near') {
      const orbit = takeSlot() + W / 2;
      ctx.fillStyle = color;
      ctx.globalAlpha = Math.min(1, base * 0.32 * gain);
      ctx.beginPath();
      for (let i = 0; i < 8; i++) {
        const a = (i * Math.PI) / 4;
        const px = cx + Math.cos(a) * orbit;
        const py = cy + Math.sin(a) * orbit;
        ctx.moveTo(px + 1.1, py);
        ctx.arc(px, py, 1.1, 0, Math.PI * 2);
      }
      ctx.fill();
    }
    if (n.imagePath && !rect) {
      ctx.strokeStyle = HIDDEN_IMAGE_COLOR;
      ctx.lineWidth = W;
      ctx.globalAlpha = Math.min(1, base * 0.76);
      ctx.strokeRect(cx - 2 * R, cy - 2 * R, 4 * R, 4 * R);
    }
    ctx.restore();
    ctx.globalAlpha = base;
  }

  _directLinkCapsule(ctx, cx, cy, R, W, base, gain, excite) {
    const ux = Math.cos(LINK_CAPSULE_ANGLE);
    const uy = Math.sin(LINK_CAPSULE_ANGLE);
    const h = Math.max(LINK_CAPSULE_HALF_W * R, 2.5);
    const inner = (LINK_CAPSULE_INNER + LINK_CAPSULE_BREAK * excite) * R;
    const outer = inner + LINK_CAPSULE_LEN * R;
    const halves = [];
    for (const s of [-1, 1]) {
      const ax = cx + ux * inner * s;
      const ay = cy + uy * inner * s;
      const bx = cx + ux * outer * s;
      const by = cy + uy * outer * s;
      const dx = ux * s;
      const dy = uy * s;
      halves.push({ ax, ay, bx, by, dx, dy, nx: -dy, ny: dx });
    }
    ctx.globalAlpha = Math.min(1, base * 0.80 * gain);
    ctx.strokeStyle = LINK_CAPSULE_COLOR;
    ctx.lineWidth = Math.max(1.5, LINK_CAPSULE_STROKE_RATIO * W);
    ctx.lineCap = 'butt';
    ctx.beginPath();
    for (const p of halves) {
      const dirAngle = Math.atan2(p.dy, p.dx);
      ctx.moveTo(p.ax + p.nx * h, p.ay + p.ny * h);
      ctx.lineTo(p.bx + p.nx * h, p.by + p.ny * h);
      ctx.arc(p.bx, p.by, h, dirAngle + Math.PI / 2, dirAngle - Math.PI / 2, true);
      ctx.lineTo(p.ax - p.nx * h, p.ay - p.ny * h);
    }
    ctx.stroke();
    ctx.strokeStyle = LINK_CAPSULE_AXIS_COLOR;
    ctx.lineWidth = Math.max(1, LINK_CAPSULE_AXIS_RATIO * W);
    ctx.lineCap = 'round';
    ctx.beginPath();
    for (const p of halves) {
      ctx.moveTo(p.ax, p.ay);
      ctx.lineTo(p.bx, p.by);
    }
    ctx.stroke();
    ctx.lineCap = 'butt';
  }
}
