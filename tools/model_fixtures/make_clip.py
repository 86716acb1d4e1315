#!/usr/bin/env python3
"""Writes two tiny random-weight CLIP checkpoints in the model hub's cache
layout, each with tokenizer.json (byte-level BPE trained here),
preprocessor_config.json and float32 model.safetensors:

- docmill-test/tiny-clip: stands for the configured image model;
- openai/clip-vit-base-patch32: stands for the public fallback; its
  config.json leaves out what equals the architecture's defaults (text width
  512, activation, ...), and its text_config names projection_dim but no
  hidden_size.

Usage: make_clip.py OUT_DIR
       make_clip.py OUT_DIR --bench    (a ViT-B/32-shaped model for bench/)
"""
import argparse
import collections
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_models import CORPUS, REVISION, snapshot_dir, write_json, write_safetensors  # noqa: E402

# Width of the joint space of the test models: test databases give their
# image_embedding column this width.
PROJECTION_DIM = 16
IMAGE_SIZE = 64
CONFIGURED = "docmill-test/tiny-clip"
FALLBACK = "openai/clip-vit-base-patch32"
MAX_LENGTH = 77


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, map(chr, cs)))


def byte_bpe_tokenizer(merges_wanted=120):
    """A byte-level BPE vocabulary and merges learnt from the corpus."""
    table = bytes_to_unicode()
    words = collections.Counter()
    for line in CORPUS:
        for w in line.lower().split(" "):
            words[tuple(table[b] for b in w.encode("utf-8"))] += 1
    vocab = {ch: i for i, ch in enumerate(sorted(set(table.values())))}
    merges = []
    for _ in range(merges_wanted):
        pairs = collections.Counter()
        for w, n in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        (a, b), _ = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        merges.append(a + " " + b)
        vocab[a + b] = len(vocab)
        merged = collections.Counter()
        for w, n in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] += n
        words = merged
    bos, eos = len(vocab), len(vocab) + 1

    def added(i, content):
        return {"id": i, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
                "normalized": False, "special": True}

    def special(name, i):
        return {"id": name, "ids": [i], "tokens": [name]}

    tok = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(bos, "<|startoftext|>"), added(eos, "<|endoftext|>")],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<|startoftext|>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "<|endoftext|>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<|startoftext|>", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "<|endoftext|>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "<|endoftext|>", "type_id": 1}}],
            "special_tokens": {"<|startoftext|>": special("<|startoftext|>", bos),
                               "<|endoftext|>": special("<|endoftext|>", eos)}},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "vocab": vocab,
                  "merges": merges},
    }
    return tok, eos + 1, eos


def tower(rng, prefix, hidden, inter, layers):
    def normal(*shape, std=0.15):
        return rng.normal(0.0, std, size=shape).astype(np.float32)

    w = {}
    qk = 2.0 / np.sqrt(hidden)
    for i in range(layers):
        p = f"{prefix}encoder.layers.{i}."
        w[p + "layer_norm1.weight"] = 1.0 + normal(hidden, std=0.1)
        w[p + "layer_norm1.bias"] = normal(hidden, std=0.1)
        for part in ("q", "k", "v"):
            w[p + f"self_attn.{part}_proj.weight"] = normal(hidden, hidden, std=qk)
            w[p + f"self_attn.{part}_proj.bias"] = normal(hidden, std=0.1)
        w[p + "self_attn.out_proj.weight"] = normal(hidden, hidden, std=1.0 / np.sqrt(hidden))
        w[p + "self_attn.out_proj.bias"] = normal(hidden, std=0.1)
        w[p + "layer_norm2.weight"] = 1.0 + normal(hidden, std=0.1)
        w[p + "layer_norm2.bias"] = normal(hidden, std=0.1)
        w[p + "mlp.fc1.weight"] = normal(inter, hidden, std=1.0 / np.sqrt(hidden))
        w[p + "mlp.fc1.bias"] = normal(inter, std=0.1)
        w[p + "mlp.fc2.weight"] = normal(hidden, inter, std=1.0 / np.sqrt(inter))
        w[p + "mlp.fc2.bias"] = normal(hidden, std=0.1)
    return w


def clip_weights(rng, *, vocab, text_hidden, text_inter, text_layers, positions, vision_hidden, vision_inter,
                 vision_layers, image_size, patch, projection):
    def normal(*shape, std=0.15):
        return rng.normal(0.0, std, size=shape).astype(np.float32)

    grid = image_size // patch
    w = {
        "text_model.embeddings.token_embedding.weight": normal(vocab, text_hidden, std=0.5),
        "text_model.embeddings.position_embedding.weight": normal(positions, text_hidden, std=0.2),
    }
    w.update(tower(rng, "text_model.", text_hidden, text_inter, text_layers))
    w["text_model.final_layer_norm.weight"] = 1.0 + normal(text_hidden, std=0.1)
    w["text_model.final_layer_norm.bias"] = normal(text_hidden, std=0.1)
    w["vision_model.embeddings.class_embedding"] = normal(vision_hidden, std=0.5)
    w["vision_model.embeddings.patch_embedding.weight"] = normal(vision_hidden, 3, patch, patch,
                                                                 std=1.0 / np.sqrt(3 * patch * patch))
    w["vision_model.embeddings.position_embedding.weight"] = normal(grid * grid + 1, vision_hidden, std=0.2)
    w["vision_model.pre_layrnorm.weight"] = 1.0 + normal(vision_hidden, std=0.1)
    w["vision_model.pre_layrnorm.bias"] = normal(vision_hidden, std=0.1)
    w.update(tower(rng, "vision_model.", vision_hidden, vision_inter, vision_layers))
    w["vision_model.post_layernorm.weight"] = 1.0 + normal(vision_hidden, std=0.1)
    w["vision_model.post_layernorm.bias"] = normal(vision_hidden, std=0.1)
    w["visual_projection.weight"] = normal(projection, vision_hidden, std=1.0 / np.sqrt(vision_hidden))
    w["text_projection.weight"] = normal(projection, text_hidden, std=1.0 / np.sqrt(text_hidden))
    w["logit_scale"] = np.array(2.6592, dtype=np.float32)
    return w


def preprocessor(size):
    return {"crop_size": {"height": size, "width": size}, "do_center_crop": True, "do_convert_rgb": True,
            "do_normalize": True, "do_rescale": True, "do_resize": True,
            "image_mean": [0.48145466, 0.4578275, 0.40821073], "image_processor_type": "CLIPImageProcessor",
            "image_std": [0.26862954, 0.26130258, 0.27577711], "resample": 3, "rescale_factor": 0.00392156862745098,
            "size": {"shortest_edge": size}}


def write_clip(out, repo_id, *, fallback_style, seed):
    tok, vocab, eos = byte_bpe_tokenizer()
    snap = snapshot_dir(out, repo_id)
    if fallback_style:
        # Text width, heads, positions, activation and norm epsilon left at the defaults.
        text_cfg = {"vocab_size": vocab, "intermediate_size": 64, "num_hidden_layers": 1, "projection_dim":
                    PROJECTION_DIM, "eos_token_id": 2, "bos_token_id": 0}
        text_hidden, text_inter, text_layers = 512, 64, 1
    else:
        text_cfg = {"vocab_size": vocab, "hidden_size": 32, "intermediate_size": 64, "num_hidden_layers": 2,
                    "num_attention_heads": 4, "eos_token_id": eos, "hidden_act": "quick_gelu",
                    "layer_norm_eps": 1e-5}
        text_hidden, text_inter, text_layers = 32, 64, 2
    vision_cfg = {"hidden_size": 32, "intermediate_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4,
                  "image_size": IMAGE_SIZE}
    cfg = {"architectures": ["CLIPModel"], "model_type": "clip", "projection_dim": PROJECTION_DIM,
           "text_config": text_cfg, "vision_config": vision_cfg, "torch_dtype": "float32"}
    write_json(os.path.join(snap, "config.json"), cfg)
    weights = clip_weights(np.random.default_rng(seed), vocab=vocab, text_hidden=text_hidden, text_inter=text_inter,
                           text_layers=text_layers, positions=MAX_LENGTH, vision_hidden=32, vision_inter=64,
                           vision_layers=2, image_size=IMAGE_SIZE, patch=32, projection=PROJECTION_DIM)
    write_safetensors(os.path.join(snap, "model.safetensors"), weights, "F32")
    write_json(os.path.join(snap, "tokenizer.json"), tok)
    write_json(os.path.join(snap, "tokenizer_config.json"), {"model_max_length": MAX_LENGTH})
    write_json(os.path.join(snap, "preprocessor_config.json"), preprocessor(IMAGE_SIZE))
    return snap


def write_bench(out):
    """ViT-B/32 shape: 224x224 input, width 768, 12 layers, 12 heads."""
    tok, vocab, eos = byte_bpe_tokenizer()
    snap = snapshot_dir(out, "docmill-bench/clip-vit-b32")
    cfg = {"architectures": ["CLIPModel"], "model_type": "clip", "projection_dim": 512,
           "text_config": {"vocab_size": vocab, "num_hidden_layers": 1, "eos_token_id": eos},
           "vision_config": {}}
    write_json(os.path.join(snap, "config.json"), cfg)
    weights = clip_weights(np.random.default_rng(3), vocab=vocab, text_hidden=512, text_inter=2048, text_layers=1,
                           positions=MAX_LENGTH, vision_hidden=768, vision_inter=3072, vision_layers=12,
                           image_size=224, patch=32, projection=512)
    write_safetensors(os.path.join(snap, "model.safetensors"), weights, "F32")
    write_json(os.path.join(snap, "tokenizer.json"), tok)
    write_json(os.path.join(snap, "tokenizer_config.json"), {"model_max_length": MAX_LENGTH})
    write_json(os.path.join(snap, "preprocessor_config.json"), preprocessor(224))
    return snap


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--bench", action="store_true")
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    if args.bench:
        print(write_bench(args.out))
        return 0
    write_clip(args.out, CONFIGURED, fallback_style=False, seed=11)
    write_clip(args.out, FALLBACK, fallback_style=True, seed=12)
    return 0


if __name__ == "__main__":
    sys.exit(main())
