"""Rows of workflow models, service orders and sales orders for the workflow
wire tests, written straight into a tenant copy as superuser."""

import json

import velmar

COMPANY = 1


def q(c, statement, *args):
    return velmar.sql(c.tenant, statement, args)


def one(c, statement, *args):
    return q(c, statement, *args)[0][0]


def modelo(c, nome, codemp=COMPANY, metadata="{}", ativo=True, status="rascunho", versao=None, id=None):
    if id is not None:
        return one(c, "INSERT INTO workflow.modelo (id, codemp, nome, metadata, ativo, status, versao_atual)"
                      " VALUES (%s, %s, %s, %s::jsonb, %s, %s, %s) RETURNING id",
                   id, codemp, nome, metadata, ativo, status, versao)
    return one(c, "INSERT INTO workflow.modelo (codemp, nome, metadata, ativo, status, versao_atual)"
                  " VALUES (%s, %s, %s::jsonb, %s, %s, %s) RETURNING id", codemp, nome, metadata, ativo, status, versao)


def etapa(c, idmodelo, nome, ordem, ativo=True, sigla=None, cor=None, status_os=None):
    return one(c, "INSERT INTO workflow.etapa (idmodelo, nome, ordem, ativo, sigla, cor, status_os)"
                  " VALUES (%s, %s, %s, %s, %s, %s, %s) RETURNING id",
               idmodelo, nome, ordem, ativo, sigla, cor, status_os)


def campo(c, idetapa, nome, ordem, obrigatorio=False, ativo=True, tipo="texto", config=None):
    return one(c, "INSERT INTO workflow.checklist (idetapa, nome, ordem, obrigatorio, ativo, tipo, config)"
                  " VALUES (%s, %s, %s, %s, %s, %s, %s::jsonb) RETURNING id",
               idetapa, nome, ordem, obrigatorio, ativo, tipo, None if config is None else json.dumps(config))


def opcao(c, iditem, label, ordem, valor=None, cor=None):
    return one(c, "INSERT INTO workflow.checklist_opcao (iditem, label, ordem, valor, cor)"
                  " VALUES (%s, %s, %s, %s, %s) RETURNING id", iditem, label, ordem, valor, cor)


def transicao(c, origem, destino, label, ordem=0, ativo=True):
    return one(c, "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, ordem, ativo)"
                  " VALUES (%s, %s, %s, %s, %s) RETURNING id", origem, destino, label, ordem, ativo)


def cliente(c, nome, fone=None, codemp=COMPANY):
    return one(c, "INSERT INTO geral.clientes (codemp, nome, fone) VALUES (%s, %s, %s) RETURNING cod",
               codemp, nome, fone)


def ordem_servico(c, codemp=COMPANY, codcli=None, idwf_instancia=None, staos="A", dtalnc="2024-05-02", obs=None):
    return one(c, "INSERT INTO servico.os (codemp, codcli, staos, dtalnc, obs, idwf_instancia)"
                  " VALUES (%s, %s, %s, %s, %s, %s) RETURNING cod", codemp, codcli, staos, dtalnc, obs, idwf_instancia)


def instancia(c, entidade_id, idmodelo, idetapa, tipo="os", status="ativo", versao=1):
    """An instance row alone, as a writer other than the engine leaves it."""
    return one(c, "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual, status,"
                  " versao_modelo) VALUES (%s, %s, %s, %s, %s, %s) RETURNING id",
               tipo, entidade_id, idmodelo, idetapa, status, versao)


def pedido(c, codemp=COMPANY):
    return one(c, "INSERT INTO vendas.vnd (codemp, stavnd) VALUES (%s, 'A') RETURNING cod", codemp)
