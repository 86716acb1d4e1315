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
