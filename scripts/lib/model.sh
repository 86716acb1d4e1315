# Sourced by scripts/run and scripts/ask: the embedding model both use.
# No model can be downloaded here. Unless the configuration names one (or the
# default model sits in the model cache), the run uses a generated demo model:
# random weights at the database's vector width, so documents are stored, but
# its vectors mean nothing and search ranks by chance (see README).
configured_model() {
  [ -n "${RAG_EMBEDDING_MODEL:-}" ] && return 0
  [ -f "$HOME/.morvo/morvo.conf" ] && grep -Eq '^[[:space:]]*export RAG_EMBEDDING_MODEL=' "$HOME/.morvo/morvo.conf" && return 0
  [ -d "$HOME/.morvo/models/models--nlpai-lab--KURE-v1" ] && return 0
  return 1
}
if ! configured_model; then
  DEMO_DIR="$ROOT/$BUILD_DIR/demo-model"
  DEMO_SNAPSHOT="$DEMO_DIR/models--docmill-demo--untrained-random-1024/snapshots/0123456789abcdef0123456789abcdef01234567"
  if [ ! -f "$DEMO_SNAPSHOT/model.safetensors" ]; then
    # Made once, by whichever first run takes the lock; the others wait and
    # find it placed. Only the lock's holder writes a temporary or a model
    # folder, so a folder without the weights under the lock is a killed
    # run's leftover, and the placing rename never lands on a placed model.
    mkdir -p "$(dirname "$DEMO_DIR")"
    (
      flock 9
      if [ ! -f "$DEMO_SNAPSHOT/model.safetensors" ]; then
        rm -rf "$DEMO_DIR".tmp.* "$DEMO_DIR"
        DEMO_TMP=$(mktemp -d "$DEMO_DIR.tmp.XXXXXX")
        trap 'rm -rf "$DEMO_TMP"' EXIT
        /usr/bin/python3 "$ROOT/tools/model_fixtures/make_models.py" "$DEMO_TMP" --demo >/dev/null
        mv -T --no-clobber "$DEMO_TMP" "$DEMO_DIR"
        [ -f "$DEMO_SNAPSHOT/model.safetensors" ]
      fi
    ) 9>"$DEMO_DIR.lock"
  fi
  [ "${QUIET_MODEL_NOTE:-}" = 1 ] || echo "note: no embedding model configured; using the untrained demo model $DEMO_SNAPSHOT (search ranking needs a real model: see README)" >&2
  export RAG_EMBEDDING_MODEL="$DEMO_SNAPSHOT"
fi

