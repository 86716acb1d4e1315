"""Reference forward pass of the BERT-family sentence encoders, written with
PyTorch's own operators on the weights of a model folder: the independent
computation the embedding runtime is checked against in tests and timed
against in the benchmark. It takes token ids, not text."""
import json
import os
import struct

import numpy as np
import torch
import torch.nn.functional as F


def load_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, spec in header.items():
        if name == "__metadata__":
            continue
        begin, end = spec["data_offsets"]
        raw = data[base + begin: base + end]
        dtype = spec["dtype"]
        if dtype == "F32":
            arr = np.frombuffer(raw, dtype="<f4")
        elif dtype == "F16":
            arr = np.frombuffer(raw, dtype="<f2").astype(np.float32)
        elif dtype == "BF16":
            arr = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            continue
        out[name] = torch.from_numpy(arr.reshape(spec["shape"]).copy())
    return out


class ReferenceEncoder:
    def __init__(self, folder):
        with open(os.path.join(folder, "config.json"), encoding="utf-8") as f:
            self.cfg = json.load(f)
        self.w = load_safetensors(os.path.join(folder, "model.safetensors"))
        self.pooling = {"pooling_mode_cls_token": False, "pooling_mode_mean_tokens": True}
        pool_cfg = os.path.join(folder, "1_Pooling", "config.json")
        if os.path.exists(pool_cfg):
            with open(pool_cfg, encoding="utf-8") as f:
                self.pooling = json.load(f)
        act = self.cfg.get("hidden_act", "gelu")
        self.act = {"gelu": lambda x: F.gelu(x), "gelu_new": lambda x: F.gelu(x, approximate="tanh"),
                    "gelu_pytorch_tanh": lambda x: F.gelu(x, approximate="tanh"), "relu": F.relu}[act]

    def hidden_states(self, ids_batch):
        """ids_batch: list of id lists (any lengths); padded here with an attention mask."""
        cfg, w = self.cfg, self.w
        pad = cfg.get("pad_token_id", 0)
        longest = max(len(x) for x in ids_batch)
        ids = torch.full((len(ids_batch), longest), pad, dtype=torch.long)
        mask = torch.zeros((len(ids_batch), longest), dtype=torch.long)
        for i, seq in enumerate(ids_batch):
            ids[i, :len(seq)] = torch.tensor(seq)
            mask[i, :len(seq)] = 1
        if cfg["model_type"] == "bert":
            positions = torch.arange(longest).unsqueeze(0).expand_as(ids)
        else:  # RoBERTa family: positions count from pad + 1 over real tokens
            positions = torch.cumsum(mask, dim=1) * mask + pad
        h = (F.embedding(ids, w["embeddings.word_embeddings.weight"])
             + F.embedding(positions, w["embeddings.position_embeddings.weight"])
             + w["embeddings.token_type_embeddings.weight"][0])
        eps = cfg.get("layer_norm_eps", 1e-12)
        hidden = cfg["hidden_size"]
        h = F.layer_norm(h, (hidden,), w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
        heads = cfg["num_attention_heads"]
        d = hidden // heads
        bias = (1.0 - mask[:, None, None, :].float()) * torch.finfo(torch.float32).min
        for i in range(cfg["num_hidden_layers"]):
            p = f"encoder.layer.{i}."

            def lin(x, name):
                return F.linear(x, w[p + name + ".weight"], w[p + name + ".bias"])

            def split(x):
                return x.view(x.shape[0], x.shape[1], heads, d).transpose(1, 2)

            q, k, v = (split(lin(h, f"attention.self.{n}")) for n in ("query", "key", "value"))
            scores = torch.matmul(q, k.transpose(-1, -2)) / (d ** 0.5) + bias
            ctx = torch.matmul(torch.softmax(scores, dim=-1), v).transpose(1, 2).reshape(h.shape)
            h = F.layer_norm(lin(ctx, "attention.output.dense") + h, (hidden,),
                             w[p + "attention.output.LayerNorm.weight"], w[p + "attention.output.LayerNorm.bias"], eps)
            inter = self.act(lin(h, "intermediate.dense"))
            h = F.layer_norm(lin(inter, "output.dense") + h, (hidden,), w[p + "output.LayerNorm.weight"],
                             w[p + "output.LayerNorm.bias"], eps)
        return h, mask

    @torch.no_grad()
    def embed(self, ids_batch, normalize=True):
        h, mask = self.hidden_states(ids_batch)
        if self.pooling.get("pooling_mode_cls_token"):
            pooled = h[:, 0]
        else:
            m = mask.unsqueeze(-1).float()
            pooled = (h * m).sum(1) / m.sum(1).clamp(min=1e-9)
        if normalize:
            pooled = F.normalize(pooled, p=2, dim=1)
        return pooled


class ReferenceClip:
    """CLIP's two towers with PyTorch operators, and the image preprocessing
    with Pillow (RGB conversion, shorter-side bicubic resize, centre crop,
    normalisation), on a checkpoint folder's weights and configuration."""

    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            cfg = json.load(f)
        with open(os.path.join(folder, "preprocessor_config.json")) as f:
            self.pre = json.load(f)
        self.w = load_safetensors(os.path.join(folder, "model.safetensors"))
        t, v = cfg.get("text_config", {}), cfg.get("vision_config", {})
        self.text_heads = t.get("num_attention_heads", 8)
        self.vision_heads = v.get("num_attention_heads", 12)
        self.eos = t.get("eos_token_id", 49407)
        self.text_eps = t.get("layer_norm_eps", 1e-5)
        self.vision_eps = v.get("layer_norm_eps", 1e-5)
        self.patch = v.get("patch_size", 32)

    def _layers(self, prefix, x, heads, eps, causal):
        w = self.w
        n, hidden = x.shape[-2], x.shape[-1]
        d = hidden // heads
        i = 0
        while f"{prefix}encoder.layers.{i}.layer_norm1.weight" in w:
            p = f"{prefix}encoder.layers.{i}."
            h = F.layer_norm(x, (hidden,), w[p + "layer_norm1.weight"], w[p + "layer_norm1.bias"], eps)
            q = F.linear(h, w[p + "self_attn.q_proj.weight"], w[p + "self_attn.q_proj.bias"]) * d ** -0.5
            k = F.linear(h, w[p + "self_attn.k_proj.weight"], w[p + "self_attn.k_proj.bias"])
            vv = F.linear(h, w[p + "self_attn.v_proj.weight"], w[p + "self_attn.v_proj.bias"])
            split = lambda m: m.view(-1, n, heads, d).transpose(1, 2)  # noqa: E731
            scores = split(q) @ split(k).transpose(-1, -2)
            if causal:
                mask = torch.full((n, n), float("-inf")).triu(1)
                scores = scores + mask
            ctx = (scores.softmax(-1) @ split(vv)).transpose(1, 2).reshape(-1, n, hidden)
            x = x + F.linear(ctx, w[p + "self_attn.out_proj.weight"], w[p + "self_attn.out_proj.bias"])
            h = F.layer_norm(x, (hidden,), w[p + "layer_norm2.weight"], w[p + "layer_norm2.bias"], eps)
            h = F.linear(h, w[p + "mlp.fc1.weight"], w[p + "mlp.fc1.bias"])
            h = h * torch.sigmoid(1.702 * h)
            x = x + F.linear(h, w[p + "mlp.fc2.weight"], w[p + "mlp.fc2.bias"])
            i += 1
        return x

    @torch.no_grad()
    def text_features(self, ids):
        w = self.w
        ids_t = torch.tensor([ids])
        x = w["text_model.embeddings.token_embedding.weight"][ids_t] + \
            w["text_model.embeddings.position_embedding.weight"][: len(ids)]
        x = self._layers("text_model.", x, self.text_heads, self.text_eps, True)
        hidden = x.shape[-1]
        x = F.layer_norm(x, (hidden,), w["text_model.final_layer_norm.weight"], w["text_model.final_layer_norm.bias"],
                         self.text_eps)
        at = int(ids_t.argmax(-1)) if self.eos == 2 else int((ids_t == self.eos).int().argmax(-1))
        feats = F.linear(x[:, at], w["text_projection.weight"])
        return (feats / feats.norm(p=2, dim=-1, keepdim=True))[0].tolist()

    def pixel_values(self, path):
        from PIL import Image
        image = Image.open(path)
        if image.mode != "RGB":
            image = image.convert("RGB")
        size = self.pre["size"]["shortest_edge"]
        wdt, hgt = image.size
        short, long = min(wdt, hgt), max(wdt, hgt)
        other = int(size * long / short)
        new = (size, other) if wdt <= hgt else (other, size)
        if new != image.size:
            image = image.resize(new, resample=Image.BICUBIC)
        arr = np.asarray(image)
        ch, cw = self.pre["crop_size"]["height"], self.pre["crop_size"]["width"]
        top, left = (arr.shape[0] - ch) // 2, (arr.shape[1] - cw) // 2
        arr = arr[top:top + ch, left:left + cw]
        arr = (arr.astype(np.float64) * self.pre["rescale_factor"]).astype(np.float32)
        arr = (arr - np.array(self.pre["image_mean"], dtype=np.float32)) / np.array(self.pre["image_std"],
                                                                                   dtype=np.float32)
        return torch.from_numpy(np.ascontiguousarray(arr.transpose(2, 0, 1)))

    @torch.no_grad()
    def image_features_of(self, pixels):
        """pixels: [B, 3, S, S]; unit-length vectors [B, projection]."""
        w = self.w
        emb = F.conv2d(pixels, w["vision_model.embeddings.patch_embedding.weight"], stride=self.patch)
        emb = emb.flatten(2).transpose(1, 2)
        cls = w["vision_model.embeddings.class_embedding"].expand(pixels.shape[0], 1, -1)
        x = torch.cat([cls, emb], dim=1) + w["vision_model.embeddings.position_embedding.weight"]
        hidden = x.shape[-1]
        x = F.layer_norm(x, (hidden,), w["vision_model.pre_layrnorm.weight"], w["vision_model.pre_layrnorm.bias"],
                         self.vision_eps)
        x = self._layers("vision_model.", x, self.vision_heads, self.vision_eps, False)
        pooled = F.layer_norm(x[:, 0], (hidden,), w["vision_model.post_layernorm.weight"],
                              w["vision_model.post_layernorm.bias"], self.vision_eps)
        feats = F.linear(pooled, w["visual_projection.weight"])
        return feats / feats.norm(p=2, dim=-1, keepdim=True)

    def image_features(self, path):
        return self.image_features_of(self.pixel_values(path)[None])[0].tolist()
