/*
 * QuorGaming, voice: the microphone and deafen buttons and the per-resident voice settings.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['voice-buttons'] = (shared) => {
  'use strict';

  const { K, m, $, isObj, glob, toast, call, sSet, clampNum, lcId, finite, scheduleRender } = shared;
  // From the other sections, bound once every section is loaded.
  let saveVoice;
  shared.link(() => ({ saveVoice } = shared));

  // ---- voice: microphone and deafen buttons, per-resident settings ----

  // The voice session as last reported, the shell's own toggles, and the per-resident settings
  // sent to the voice module this session.
  const vb = {
    voiceState: 'off',
    voiceMuted: true,
    pendingMic: false,
    rememberedMic: false,
    rememberedVolume: null,
    toggleUntil: 0,
    applied: new Map(),
    volumeTimers: new Map(),
  };

  // The residents around (the store's radar), and what the voice module reports of one.
  const radarEntries = () => call('QuorState', 'radarEntries') || [];
  const voiceInfo = (id) => call('QuorVoice', 'participantInfo', id) || null;

  function saveResidents() { sSet(K.residents, JSON.stringify(m.residents)); }

  function residentMuted(id, voice) {
    const s = m.residents[lcId(id)];
    if (isObj(s) && typeof s.muted === 'boolean') return s.muted;
    return !!(voice && voice.muted);
  }

  function residentVolume(id, voice) {
    const s = m.residents[lcId(id)];
    if (isObj(s) && finite(s.volume)) return s.volume;
    return clampNum(voice && voice.volume, 0, 200, 100);
  }

  function setResidentMute(id, muted) {
    const key = lcId(id);
    m.residents[key] = Object.assign({}, m.residents[key], { muted: !!muted });
    saveResidents();
    const report = voiceInfo(key);
    const applied = vb.applied.get(key) || {};
    if (!(report && !!report.muted === !!muted) && applied.muted !== !!muted) {
      call('QuorVoice', 'setUserMute', key, !!muted);
      vb.applied.set(key, Object.assign({}, applied, { muted: !!muted }));
    }
    scheduleRender();
  }

  function setResidentVolume(id, volume, debounced) {
    const key = lcId(id);
    const v = clampNum(volume, 0, 200, 100);
    m.residents[key] = Object.assign({}, m.residents[key], { volume: v });
    saveResidents();
    clearTimeout(vb.volumeTimers.get(key));
    vb.volumeTimers.delete(key);
    const send = () => {
      vb.volumeTimers.delete(key);
      const report = voiceInfo(key);
      const applied = vb.applied.get(key) || {};
      if ((report && finite(report.volume) && Math.abs(report.volume - v) <= 1) || (finite(applied.volume) && Math.abs(applied.volume - v) <= 1)) return;
      call('QuorVoice', 'setUserVolume', key, v);
      vb.applied.set(key, Object.assign({}, applied, { volume: v }));
    };
    if (debounced) vb.volumeTimers.set(key, setTimeout(send, 140));
    else send();
  }

  function muteEveryone(muted) {
    for (const rec of radarEntries()) if (voiceInfo(rec.id)) setResidentMute(rec.id, muted);
  }

  function onVoiceParticipants() {
    const inVoice = new Set(radarEntries().map((r) => lcId(r.id)).filter((id) => voiceInfo(id)));
    for (const id of Array.from(vb.applied.keys())) if (!inVoice.has(id)) vb.applied.delete(id);
    for (const id of inVoice) {
      const s = m.residents[id];
      if (!isObj(s) || vb.applied.has(id)) continue;
      const entry = {};
      if (typeof s.muted === 'boolean') { call('QuorVoice', 'setUserMute', id, s.muted); entry.muted = s.muted; }
      if (finite(s.volume)) { call('QuorVoice', 'setUserVolume', id, s.volume); entry.volume = s.volume; }
      vb.applied.set(id, entry);
    }
  }

  const micLiveNow = () => vb.voiceState === 'on' && !vb.voiceMuted && !m.voice.deafen;

  function toggleMuteOnce() {
    if (Date.now() < vb.toggleUntil) return false;
    vb.toggleUntil = Date.now() + 250;
    call('QuorVoice', 'toggleMute');
    return true;
  }

  function applyAudio() {
    // The voice module plays at the voiceVolume setting and follows its changes.
    const volume = m.voice.deafen ? 0 : clampNum(m.voice.voiceVolume, 0, 100, 80);
    call('QuorSettings', 'set', 'voiceVolume', volume);
    if (m.voice.micDevice) call('QuorSettings', 'set', 'voiceMicDevice', m.voice.micDevice);
    if (m.voice.outputDevice) call('QuorSettings', 'set', 'voiceOutputDevice', m.voice.outputDevice);
    call('QuorParcelMusic', 'setVolume', clampNum(m.voice.streamVolume, 0, 100, 50));
    if (vb.voiceState === 'on') {
      const want = !m.voice.deafen && !!m.voice.micLive;
      if (want !== !vb.voiceMuted && Date.now() >= vb.toggleUntil) toggleMuteOnce();
    }
    onVoiceParticipants();
    drawAudioIcons();
  }

  function drawAudioIcons() {
    const mic = $('gaming-nearby-mic-icon');
    if (mic) {
      const live = micLiveNow();
      mic.classList.toggle('gaming-audio-icon--active', live);
      mic.classList.toggle('gaming-audio-icon--muted', !live);
      mic.title = live ? 'Mute microphone' : (vb.voiceState === 'on' ? 'Unmute microphone' : 'Join voice and turn microphone on');
      mic.setAttribute('aria-label', 'Microphone');
      mic.setAttribute('aria-pressed', live ? 'true' : 'false');
      mic.disabled = false;
    }
    const deaf = $('gaming-nearby-deafen');
    if (deaf) {
      const on = !!m.voice.deafen;
      deaf.classList.toggle('gaming-audio-icon--deafened', on);
      deaf.classList.toggle('gaming-audio-icon--muted', on);
      deaf.title = on ? 'Undeafen voice' : 'Deafen voice';
      deaf.setAttribute('aria-label', on ? 'Voice deafened' : 'Voice not deafened');
      deaf.setAttribute('aria-pressed', on ? 'true' : 'false');
      deaf.disabled = false;
    }
  }

  function onMicButton() {
    if (!glob('QuorVoice')) return;
    if (m.voice.deafen) { toast('Undeafen voice before turning the microphone on.', 'warning'); return; }
    if (vb.voiceState !== 'on') {
      vb.pendingMic = true;
      m.voice.micLive = true;
      saveVoice();
      call('QuorSettings', 'set', 'voiceEnabled', true);
      call('QuorVoice', 'join');
      drawAudioIcons();
      return;
    }
    m.voice.micLive = vb.voiceMuted;
    saveVoice();
    call('QuorVoice', 'toggleMute');
    setTimeout(drawAudioIcons, 80);
  }

  function onDeafenButton() {
    const slider = $('gaming-pref-voice-volume');
    if (!m.voice.deafen) {
      const fromSlider = slider ? Number(slider.value) : NaN;
      const stored = call('QuorSettings', 'get', 'voiceVolume');
      vb.rememberedVolume = Math.max(1, [m.voice.voiceVolume, fromSlider, stored, 80].find((v) => finite(Number(v)) && Number(v) > 0) || 80);
      vb.rememberedMic = !!m.voice.micLive || (vb.voiceState === 'on' && !vb.voiceMuted);
      m.voice.deafen = true;
      saveVoice();
      if (slider) slider.value = '0';
    } else {
      m.voice.deafen = false;
      m.voice.micLive = vb.rememberedMic;
      if (finite(vb.rememberedVolume)) m.voice.voiceVolume = vb.rememberedVolume;
      saveVoice();
      if (slider) slider.value = String(m.voice.voiceVolume);
    }
    applyAudio();
  }

  function onVoiceState(payload) {
    const p = isObj(payload) ? payload : {};
    const before = vb.voiceState;
    vb.voiceState = ['off', 'connecting', 'on'].includes(p.state) ? p.state : 'off';
    vb.voiceMuted = p.muted !== false;
    // The voice module mutes on its own (it connects muted, and resumes muted after a call or a
    // teleport): the remembered microphone follows what it reports, so nothing here unmutes
    // again behind the resident's back. Only the shell's own toggles and deafening move it.
    if (vb.voiceState === 'on' && !vb.pendingMic && !m.voice.deafen && Date.now() >= vb.toggleUntil && m.voice.micLive !== !vb.voiceMuted) {
      m.voice.micLive = !vb.voiceMuted;
      saveVoice();
    }
    if (vb.voiceState === 'on' && before !== 'on' && vb.pendingMic) {
      vb.pendingMic = false;
      setTimeout(() => {
        if (!m.voice.deafen && vb.voiceState === 'on' && vb.voiceMuted) toggleMuteOnce();
      }, 120);
    }
    if (Date.now() >= vb.toggleUntil) applyAudio();
    else drawAudioIcons();
  }

  // The session's end forgets what was sent to the voice module, which starts afresh.
  function resetVoiceButtons() {
    vb.applied.clear();
    for (const timer of vb.volumeTimers.values()) clearTimeout(timer);
    vb.volumeTimers.clear();
  }

  function wireVoiceButtons() {
    const mic = $('gaming-nearby-mic-icon');
    if (mic) mic.addEventListener('click', onMicButton);
    const deaf = $('gaming-nearby-deafen');
    if (deaf) deaf.addEventListener('click', onDeafenButton);
    drawAudioIcons();
    const t = glob('QuorTransport');
    if (t && typeof t.on === 'function') {
      t.on('voice-state', onVoiceState);
      t.on('voice-participants', () => { onVoiceParticipants(); scheduleRender(); });
    }
    const s = glob('QuorState');
    if (s && typeof s.on === 'function') s.on('reset', resetVoiceButtons);
  }

  return { residentMuted, residentVolume, setResidentMute, setResidentVolume, muteEveryone, wireVoiceButtons };
};
